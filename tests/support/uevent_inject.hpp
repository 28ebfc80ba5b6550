// Sends udev-source device messages on the kernel's uevent netlink family,
// as udev does after processing a device, so that monitors see hot-plugs
// without hardware. Use inside a private network namespace.
#pragma once

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::test {

// Moves the calling process (it must have no other threads yet) into a new
// network namespace, so that injected messages stay private. False when the
// privilege is missing.
inline bool enter_private_netns() { return ::unshare(CLONE_NEWNET) == 0; }

inline uint32_t murmur2(const std::string& s) {
  const uint32_t m = 0x5bd1e995;
  uint32_t h = static_cast<uint32_t>(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t len = s.size();
  while (len >= 4) {
    uint32_t k;
    std::memcpy(&k, p, 4);
    k *= m;
    k ^= k >> 24;
    k *= m;
    h *= m;
    h ^= k;
    p += 4;
    len -= 4;
  }
  switch (len) {
    case 3:
      h ^= uint32_t(p[2]) << 16;
      [[fallthrough]];
    case 2:
      h ^= uint32_t(p[1]) << 8;
      [[fallthrough]];
    case 1:
      h ^= p[0];
      h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

// A udev-processed device message: udev's header, then the property block
// ("KEY=value" entries, each ended by a NUL) as given. `subsystem_hash` is
// the filter hash a monitor filtering by subsystem compares.
inline std::string udev_message(std::string_view properties, uint32_t subsystem_hash = 0) {
  struct Header {
    char prefix[8];
    uint32_t magic, header_size, properties_off, properties_len, filter_subsystem_hash, filter_devtype_hash,
        filter_tag_bloom_hi, filter_tag_bloom_lo;
  } h{};
  std::memcpy(h.prefix, "libudev", 8);
  h.magic = htonl(0xfeedcafe);
  h.header_size = sizeof h;
  h.properties_off = sizeof h;
  h.properties_len = static_cast<uint32_t>(properties.size());
  h.filter_subsystem_hash = htonl(subsystem_hash);
  std::string msg(reinterpret_cast<const char*>(&h), sizeof h);
  msg += properties;
  return msg;
}

// Sends `msg` from the bound uevent socket `fd` to udev's multicast group.
inline bool send_uevent(int fd, const std::string& msg) {
  sockaddr_nl dst{};
  dst.nl_family = AF_NETLINK;
  dst.nl_groups = 2;  // the udev group
  iovec iov{const_cast<char*>(msg.data()), msg.size()};
  msghdr mh{};
  mh.msg_name = &dst;
  mh.msg_namelen = sizeof dst;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  return ::sendmsg(fd, &mh, 0) == static_cast<ssize_t>(msg.size());
}

class UeventInjector {
 public:
  UeventInjector() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd_ < 0) return;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~UeventInjector() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // `props` must hold SUBSYSTEM; ACTION, DEVPATH and SEQNUM are given here.
  bool send(const std::string& action, const std::string& devpath, std::map<std::string, std::string> props) {
    props["ACTION"] = action;
    props["DEVPATH"] = devpath;
    props["SEQNUM"] = std::to_string(++seqnum_);
    std::string body;
    for (const auto& [k, v] : props) {
      body += k + "=" + v;
      body.push_back('\0');
    }
    return send_uevent(fd_, udev_message(body, murmur2(props["SUBSYSTEM"])));
  }

 private:
  int fd_ = -1;
  uint64_t seqnum_ = 0;
};

}  // namespace quarn::test
