// Locating and connecting the compositor's Unix sockets, shared by the event
// adapter (".socket2.sock") and the Lua request calls (".socket.sock").
//
// The path is <runtime dir>/hypr/<instance>/<socket file>. The instance comes
// from HYPRLAND_INSTANCE_SIGNATURE, or else from a scan of the hypr directory.
// A signature that could leave that directory ("", ".", "..", or one holding
// "/") is refused, a path too long for a socket address is an error (never a
// truncated address that reaches another socket), and a connected peer must
// run as our user or root: the "/tmp" fallback is world-writable, and there
// the scan passes over instance directories that belong to another user.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shared/result.hpp"
#include "shared/unique_fd.hpp"

namespace quarnd::hypr {

inline constexpr std::string_view kEventSocket = ".socket2.sock";
inline constexpr std::string_view kRequestSocket = ".socket.sock";

// $XDG_RUNTIME_DIR when set and valid UTF-8 (an empty value included), else "/tmp".
std::filesystem::path runtime_dir();

// runtime_dir()/"hypr".
std::filesystem::path instances_dir();

// Refuses a signature that is empty, "." or "..", or holds "/":
// "invalid HYPRLAND_INSTANCE_SIGNATURE: <value>".
quarn::Status check_signature(std::string_view signature);

// The entries of `hypr_dir` below which `socket_name` exists (links
// followed), as paths entry/socket_name, the newest socket first (a
// compositor that crashed leaves its instance behind; the live one is
// usually the newest), in listing order among equals. With `own_only`, an
// entry that does not belong to our user is passed over. Errors:
// "no Hyprland instance found (<dir>)" when the directory cannot be listed,
// "no Hyprland instance found in <dir>" when no entry qualifies.
quarn::Result<std::vector<std::filesystem::path>> find_instance_sockets(const std::filesystem::path& hypr_dir,
                                                                       std::string_view socket_name,
                                                                       bool own_only = false);

struct SocketLookup {
  std::filesystem::path path;  // the first candidate
  // Where to connect, in order: the signature's socket alone, or what the
  // scan found. Callers use the first one that accepts a connection.
  std::vector<std::filesystem::path> candidates;
  // How many instances the scan found (0 when the signature named one);
  // callers warn about more than one in their own words.
  size_t instances = 0;
  std::filesystem::path hypr_dir;
};

// The socket `socket_name` of the instance named by HYPRLAND_INSTANCE_SIGNATURE
// (set and valid UTF-8), else the sockets of the instances the scan finds
// (only our user's in the "/tmp" fallback).
quarn::Result<SocketLookup> locate_socket(std::string_view socket_name);

// The request socket of the instance whose event socket is `event_socket`.
SocketLookup request_socket_beside(const std::filesystem::path& event_socket);

// A Unix socket address for `path`, or "File name too long (os error 36)".
struct UnixAddress {
  sockaddr_un addr{};
  socklen_t len = 0;
};
quarn::Result<UnixAddress> unix_address(const std::filesystem::path& path);

// SO_PEERCRED of a connected socket: a peer uid other than ours or root gives
// "hyprland socket belongs to another user".
quarn::Status check_peer(int fd);

using Clock = std::chrono::steady_clock;

// Blocking connect (close-on-exec socket) followed by check_peer. A listener
// whose queue is full makes a connect wait for room: that wait ends at
// `deadline` with "hyprland request timed out".
quarn::Result<quarn::UniqueFd> connect_blocking(const std::filesystem::path& path,
                                                Clock::time_point deadline = Clock::now() + std::chrono::seconds(2));

// Connects (blocking) to the first candidate that accepts, trying them in
// order; the connection and the path used. When none accepts, the first
// candidate's error.
struct Connected {
  quarn::UniqueFd fd;
  std::filesystem::path path;
};
quarn::Result<Connected> connect_first_blocking(const SocketLookup& lookup,
                                                Clock::time_point deadline = Clock::now() + std::chrono::seconds(2));

// Bounds of one request: connecting, writing the request and reading the
// reply to the compositor's close all fit in `time`.
struct RequestLimits {
  std::chrono::milliseconds time{2000};
  size_t max_reply = size_t{16} << 20;
};

// One exchange on a request socket: connects to the first candidate that
// accepts, writes `text` verbatim and reads the reply until the
// compositor closes. Bytes of the reply that are not UTF-8 (a window title
// from an X11 program) become U+FFFD. Errors: the connect's, the OS's,
// "failed to write whole buffer", "hyprland request timed out", "hyprland
// reply too large".
quarn::Result<std::string> request(const SocketLookup& lookup, std::string_view text,
                                   const RequestLimits& limits = {});

// Path text for messages: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace quarnd::hypr
