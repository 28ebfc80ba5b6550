// The daemon under load, each figure side by side with a baseline, in one
// run of five rounds (every round measures both sides back to back, so a
// change in the machine's load hits both):
//
//  1. pipelined emits on one connection to one stream subscriber, events/s;
//     baseline: a private dbus-daemon relaying as many signals from one
//     sd-bus sender to one sd-bus subscriber with a match rule;
//  2. emits into one trivial Lua handler (counts, emits a tick every 10,000),
//     handler calls/s until the last tick reaches a stream subscriber;
//     baseline: the same handler text called from C in a bare Lua 5.4;
//  3. a ping on a new connection per request, p50/p99; baseline: the same
//     exchange with a one-thread epoll line-echo server;
//  4. emits paced at 1,000/s on a kept connection, emit-to-stream latency
//     p50/p99; baseline: the echo server's paced kept-connection round trip,
//     and beside it a one-thread relay (the echo server's loop, forwarding
//     each emit line to a subscriber and answering the emitter) measured
//     with the very clients of the daemon's side: what any server of this
//     exchange costs on this machine, with its three client threads;
//
// plus, for the daemon, CPU time and context switches per event during 1 and
// 2, its RSS when idle after start and its context switches over 2 s idle.
//
// Usage: bench_load [--quick] [--rounds N]   (QUARN_BENCH_QUICK=1 = --quick)
// The daemon is QUARND_BINARY, else the build's daemon/quarnd. Nothing here
// asserts a time: the targets are printed next to the figures.
//
// In 1 the emitter keeps at most 1,536 events ahead of what its subscriber
// has read (QUARN_BENCH_STREAM_WINDOW overrides), since the daemon drops a
// stream more than 2,048 events behind; "emitter stalled" is the share of
// the sending time spent waiting on that window. In 2 it keeps at most
// 30,000 ahead of the last tick, below the 65,536 undelivered events at
// which the daemon drops Lua deliveries. When `perf stat -e instructions`
// counts on this machine (QUARN_BENCH_PERF_EVENT names another event), the
// count per event is printed for 1 and 2. QUARN_BENCH_KEEP=1 keeps the
// temporary homes (the daemon's and dbus-daemon's logs).
#include <dirent.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <lua.hpp>
#include <memory>
#include <mutex>

#include "bench/load_support.hpp"

namespace {

using namespace quarnd::bench;
using namespace std::chrono_literals;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------
// Options

struct Options {
  bool quick = false;
  int rounds = 5;
  int stream_events = 200000;   // figure 1
  int lua_events = 500000;      // figure 2, a multiple of kTickEvery
  int connect_requests = 2000;  // figure 3, per side and round
  int paced_seconds = 3;        // figure 4, per side and round
  int paced_rate = 1000;        // figure 4, emits per second
  int idle_seconds = 2;
};

Options parse_options(int argc, char** argv) {
  Options o;
  const char* q = std::getenv("QUARN_BENCH_QUICK");
  bool quick = q && *q && std::string(q) != "0";
  std::optional<int> rounds;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") {
      quick = true;
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--quick] [--rounds N]\n"
                   "  --quick      small sizes for a smoke run (also QUARN_BENCH_QUICK=1)\n"
                   "  --rounds N   rounds per figure (default 5)\n",
                   argv[0]);
      std::exit(2);
    }
  }
  if (quick) {
    o.quick = true;
    o.stream_events = 20000;
    o.lua_events = 50000;
    o.connect_requests = 300;
    o.paced_seconds = 1;
  }
  if (rounds) o.rounds = std::clamp(*rounds, 1, 50);
  return o;
}

// ---------------------------------------------------------------------------
// Statistics

double quantile(std::vector<double> v, double q) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  if (v.empty()) return kNaN;
  std::sort(v.begin(), v.end());
  double pos = q * static_cast<double>(v.size() - 1);
  size_t lo = static_cast<size_t>(pos);
  size_t hi = std::min(lo + 1, v.size() - 1);
  double frac = pos - static_cast<double>(lo);
  return v[lo] * (1 - frac) + v[hi] * frac;
}
double median(const std::vector<double>& v) { return quantile(v, 0.5); }

std::vector<double> ns_to_us(const std::vector<int64_t>& ns) {
  std::vector<double> us;
  us.reserve(ns.size());
  for (auto x : ns) us.push_back(static_cast<double>(x) / 1000.0);
  return us;
}

// 1234567 -> "1,234,567"; small values keep two significant decimals.
std::string fmt(double v) {
  if (std::isnan(v)) return "-";
  char buf[64];
  if (std::fabs(v) >= 1000) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
    std::string s = buf, out;
    size_t lead = (s[0] == '-') ? 1 : 0;
    for (size_t i = 0; i < s.size(); ++i) {
      if (i > lead && (s.size() - i) % 3 == 0) out += ',';
      out += s[i];
    }
    return out;
  }
  if (std::fabs(v) >= 100) std::snprintf(buf, sizeof buf, "%.0f", v);
  else if (std::fabs(v) >= 10) std::snprintf(buf, sizeof buf, "%.1f", v);
  else std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// ---------------------------------------------------------------------------
// /proc readings of a process

struct ProcUsage {
  double cpu_s = kNaN;  // utime + stime
  double ctx = kNaN;    // voluntary + involuntary context switches, summed over the threads alive now
  int threads = 0;
};

std::string read_small_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string s;
  char buf[8192];
  while (f && s.size() < (1 << 20)) {
    f.read(buf, sizeof buf);
    s.append(buf, static_cast<size_t>(f.gcount()));
  }
  return s;
}

double status_field(const std::string& status, const std::string& key) {
  auto at = status.find("\n" + key + ":");
  if (at == std::string::npos) return kNaN;
  return std::strtod(status.c_str() + at + key.size() + 2, nullptr);
}

ProcUsage proc_usage(pid_t pid) {
  ProcUsage u;
  const std::string base = "/proc/" + std::to_string(pid);
  std::string stat = read_small_file(base + "/stat");
  auto rp = stat.rfind(')');
  if (rp != std::string::npos) {
    std::istringstream in(stat.substr(rp + 1));
    std::vector<std::string> f;
    std::string tok;
    while (in >> tok && f.size() < 16) f.push_back(tok);
    // After the command: state is field 3, utime 14, stime 15.
    if (f.size() >= 13) {
      double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
      u.cpu_s = (std::strtod(f[11].c_str(), nullptr) + std::strtod(f[12].c_str(), nullptr)) / ticks;
    }
  }
  if (DIR* d = ::opendir((base + "/task").c_str())) {
    double ctx = 0;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string s = read_small_file(base + "/task/" + e->d_name + "/status");
      double v = status_field(s, "voluntary_ctxt_switches"), n = status_field(s, "nonvoluntary_ctxt_switches");
      if (!std::isnan(v) && !std::isnan(n)) ctx += v + n;
      ++u.threads;
    }
    ::closedir(d);
    u.ctx = ctx;
  }
  return u;
}

double vm_rss_kb(pid_t pid) { return status_field(read_small_file("/proc/" + std::to_string(pid) + "/status"), "VmRSS"); }

// ---------------------------------------------------------------------------
// Optional hardware counters: `perf stat` attached to the daemon for one
// burst, used only when `perf stat -e instructions true` counts something.

std::string perf_event_name() {
  const char* e = std::getenv("QUARN_BENCH_PERF_EVENT");
  return e && *e ? e : "instructions";
}

bool perf_counts() {
  static const bool ok = [] {
    char tmpl[] = "/tmp/qbperf.XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) return false;
    ::close(fd);
    pid_t p = spawn_logged({"perf", "stat", "-x,", "-e", perf_event_name(), "-o", tmpl, "true"},
                           temp_home_env("/nonexistent"), "/dev/null");
    bool counted = false;
    if (p > 0) {
      int st = 0;
      ::waitpid(p, &st, 0);
      std::istringstream in(read_small_file(tmpl));
      std::string line;
      while (std::getline(in, line))
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) counted = true;
    }
    ::unlink(tmpl);
    return counted;
  }();
  return ok;
}

class PerfAttach {
 public:
  explicit PerfAttach(pid_t target) {
    if (!perf_counts()) return;
    char tmpl[] = "/tmp/qbperf.XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) return;
    ::close(fd);
    out_ = tmpl;
    pid_ = spawn_logged({"perf", "stat", "-x,", "-e", perf_event_name(), "-p", std::to_string(target), "-o", out_},
                        temp_home_env("/nonexistent"), "/dev/null");
    if (pid_ > 0) std::this_thread::sleep_for(200ms);  // attached before the burst starts
  }
  // The count, NaN without perf.
  double finish() {
    if (pid_ <= 0) return kNaN;
    ::kill(pid_, SIGINT);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    std::istringstream in(read_small_file(out_));
    std::string line;
    while (std::getline(in, line))
      if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) return std::strtod(line.c_str(), nullptr);
    return kNaN;
  }
  ~PerfAttach() {
    finish();
    if (!out_.empty()) ::unlink(out_.c_str());
  }

 private:
  pid_t pid_ = -1;
  std::string out_;
};

// ---------------------------------------------------------------------------
// Shared pieces of the measurements

struct Burst {
  bool ok = false;
  std::string error;
  double per_s = kNaN;
  double cpu_us_per_event = kNaN;
  double ctx_per_event = kNaN;
  double counter_per_event = kNaN;  // perf, when available
  double stalled_share = kNaN;      // of the emitting time spent waiting on the window
};

// Waits while `ahead()` holds: a few yields, then short sleeps, so the wait
// leaves the CPU to the daemon on a loaded machine. Adds the time waited to
// `stalled_ns`.
template <class F>
void wait_while(F ahead, int64_t& stalled_ns) {
  const int64_t t0 = now_ns();
  for (int spins = 0; ahead(); ++spins) {
    if (spins < 16)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(50us);
  }
  stalled_ns += now_ns() - t0;
}

int64_t number_after(std::string_view line, std::string_view key) {
  auto at = line.find(key);
  if (at == std::string_view::npos) return -1;
  return std::strtoll(line.data() + at + key.size(), nullptr, 10);
}

// Reads `n` reply lines of an emitting connection; sets `failed` when one
// does not come or is an error.
std::thread drain_replies(int fd, int n, std::atomic<bool>& failed, std::string& error, std::mutex& m) {
  return std::thread([fd, n, &failed, &error, &m] {
    Lines lines(fd);
    std::string_view line;
    for (int i = 0; i < n; ++i) {
      if (!lines.next_view(line, 20000) || line.find("\"error\"") != std::string_view::npos) {
        std::lock_guard lk(m);
        if (error.empty())
          error = line.empty() ? "emit replies stopped after " + std::to_string(i) : "emit failed: " + std::string(line);
        failed = true;
        return;
      }
    }
  });
}

void fill_usage(Burst& r, const ProcUsage& before, const ProcUsage& after, int events) {
  r.cpu_us_per_event = (after.cpu_s - before.cpu_s) * 1e6 / events;
  r.ctx_per_event = (after.ctx - before.ctx) / events;
}

// What the subscriber thread of a burst shares with the emitter: how far the
// daemon has got (in events), when the last one was seen, and the first
// failure, which ends the burst.
struct BurstProgress {
  std::atomic<int64_t> done{0};
  std::atomic<bool> failed{false};
  std::mutex m;
  std::string error;
  int64_t last_seen = 0;

  void fail(std::string why) {
    std::lock_guard lk(m);
    if (error.empty()) error = std::move(why);
    failed = true;
  }
};

// Emits `events` events named `event` (data {"seq": n}) pipelined on one
// connection, never more than `window` ahead of `progress.done`, which
// `watch` (run on its own thread) advances from a stream subscribed with
// `filter`; the rate is taken up to the last event `watch` saw.
Burst emit_burst(DaemonUnderTest& d, const std::string& filter, const std::string& event, int events, int64_t window,
                 const std::function<void(Lines&, BurstProgress&)>& watch) {
  Burst r;
  int sub = subscribe_stream(d.socket(), filter);
  int em = connect_unix(d.socket());
  if (sub < 0 || em < 0) {
    if (sub >= 0) ::close(sub);
    if (em >= 0) ::close(em);
    r.error = "cannot connect or subscribe";
    return r;
  }
  BurstProgress progress;
  std::thread reader([&] {
    Lines lines(sub);
    watch(lines, progress);
  });
  std::thread replies = drain_replies(em, events, progress.failed, progress.error, progress.m);

  PerfAttach perf(d.pid());
  ProcUsage before = proc_usage(d.pid());
  const std::string head = "{\"id\":\"e\",\"method\":\"emit\",\"params\":{\"event\":\"" + event + "\",\"data\":{\"seq\":";
  std::string batch;
  int64_t stalled_ns = 0;
  const int64_t start = now_ns();
  auto ahead = [&](int n) { return n - progress.done.load(std::memory_order_acquire) >= window; };
  for (int n = 0; n < events && !progress.failed; ++n) {
    if (ahead(n)) {
      if (!batch.empty() && !send_all(em, batch)) break;
      batch.clear();
      wait_while([&] { return ahead(n) && !progress.failed; }, stalled_ns);
    }
    batch += head;
    batch += std::to_string(n);
    batch += "}}}\n";
    if (batch.size() >= 4096 || n == events - 1) {
      if (!send_all(em, batch)) break;
      batch.clear();
    }
  }
  const int64_t sent = now_ns();
  if (progress.failed) {
    // Ends the other reader's wait at once.
    ::shutdown(em, SHUT_RDWR);
    ::shutdown(sub, SHUT_RDWR);
  }
  reader.join();
  replies.join();
  ProcUsage after = proc_usage(d.pid());
  double counted = perf.finish();
  ::close(em);
  ::close(sub);
  if (progress.failed) {
    r.error = progress.error;
    return r;
  }
  r.ok = true;
  r.per_s = events / (static_cast<double>(progress.last_seen - start) / 1e9);
  fill_usage(r, before, after, events);
  r.counter_per_event = counted / events;
  r.stalled_share = static_cast<double>(stalled_ns) / static_cast<double>(sent - start);
  return r;
}

// ---------------------------------------------------------------------------
// Figure 1: pipelined emits to one stream subscriber

Burst daemon_stream_burst(DaemonUnderTest& d, int events, int round) {
  const std::string name = "bench.stream.r" + std::to_string(round);
  // The emitter stays at most this many events ahead of the subscriber: a
  // stream client more than 2048 events behind on the bus is dropped.
  static const int kWindow = [] {
    const char* w = std::getenv("QUARN_BENCH_STREAM_WINDOW");
    return w && std::atoi(w) > 0 ? std::atoi(w) : 1536;
  }();
  return emit_burst(d, name, name, events, kWindow, [events](Lines& lines, BurstProgress& progress) {
    std::string_view line;
    for (int n = 0; n < events; ++n) {
      if (!lines.next_view(line, 20000)) {
        progress.fail("the subscriber stopped receiving after " + std::to_string(n) + " events (dropped for lagging?)");
        return;
      }
      progress.done.store(n + 1, std::memory_order_release);
    }
    progress.last_seen = now_ns();
    if (number_after(line, "\"seq\":") != events - 1)
      progress.fail("the last event streamed is not the last emitted: " + std::string(line));
  });
}

class DbusDaemon {
 public:
  // Starts a private bus in `dir`; on failure `error()` says why.
  explicit DbusDaemon(const std::string& dir) {
    const std::string conf = dir + "/bus.conf";
    address_path_ = dir + "/bus.sock";
    std::ofstream(conf)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>session</type>\n  <keep_umask/>\n"
           "  <listen>unix:path="
        << address_path_
        << "</listen>\n  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n"
           // The limits of the stock session bus.
           "  <limit name=\"max_incoming_bytes\">1000000000</limit>\n"
           "  <limit name=\"max_outgoing_bytes\">1000000000</limit>\n"
           "  <limit name=\"max_message_size\">1000000000</limit>\n"
           "  <limit name=\"max_completed_connections\">100000</limit>\n"
           "  <limit name=\"max_connections_per_user\">100000</limit>\n"
           "  <limit name=\"max_match_rules_per_connection\">50000</limit>\n"
           "  <limit name=\"max_replies_per_connection\">50000</limit>\n"
           "</busconfig>\n";
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    pid_ = spawn_logged({"dbus-daemon", "--nofork", "--print-address", "--config-file=" + conf}, temp_home_env(dir),
                        dir + "/dbus.log", p[1]);
    ::close(p[1]);
    if (pid_ < 0) {
      error_ = pid_ == -ENOENT ? "dbus-daemon not found on PATH" : "cannot start dbus-daemon: " + std::string(std::strerror(-pid_));
      ::close(p[0]);
      return;
    }
    Lines lines(p[0]);
    std::string line;
    if (!lines.next(line, 10000) || line.rfind("unix:", 0) != 0) {
      error_ = "dbus-daemon printed no address; its log: " + file_tail(dir + "/dbus.log", 500);
      ::close(p[0]);
      stop();
      return;
    }
    ::close(p[0]);
    address_ = line;
  }
  DbusDaemon(const DbusDaemon&) = delete;
  DbusDaemon& operator=(const DbusDaemon&) = delete;
  ~DbusDaemon() { stop(); }
  bool ok() const { return !address_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string address_path_, address_, error_;
  pid_t pid_ = -1;
};

struct BusPtr {
  sd_bus* bus = nullptr;
  ~BusPtr() {
    if (bus) sd_bus_flush_close_unref(bus);
  }
};

int open_bus(const std::string& address, const char* description, BusPtr& out) {
  int r = sd_bus_new(&out.bus);
  if (r < 0) return r;
  if ((r = sd_bus_set_description(out.bus, description)) < 0) return r;
  if ((r = sd_bus_set_address(out.bus, address.c_str())) < 0) return r;
  if ((r = sd_bus_set_bus_client(out.bus, 1)) < 0) return r;
  return sd_bus_start(out.bus);
}

struct SignalCount {
  int target = 0;
  int seen = 0;
  int64_t last_seen = 0;
  int64_t last_seq = -1;
};

int on_signal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* c = static_cast<SignalCount*>(userdata);
  uint64_t seq = 0;
  int64_t t = 0;
  if (sd_bus_message_read(m, "tx", &seq, &t) >= 0) c->last_seq = static_cast<int64_t>(seq);
  if (++c->seen == c->target) c->last_seen = now_ns();
  return 0;
}

Burst dbus_stream_burst(const DbusDaemon& bus, int events) {
  Burst r;
  BusPtr sub, snd;
  int rc = open_bus(bus.address(), "bench-subscriber", sub);
  if (rc >= 0) rc = open_bus(bus.address(), "bench-sender", snd);
  if (rc < 0) {
    r.error = "sd-bus connect failed: " + std::string(std::strerror(-rc));
    return r;
  }
  SignalCount count;
  count.target = events;
  // Synchronous: the rule is in place when this returns.
  rc = sd_bus_add_match(sub.bus, nullptr,
                        "type='signal',path='/org/quarn/Bench',interface='org.quarn.Bench',member='Event'", on_signal,
                        &count);
  if (rc < 0) {
    r.error = "AddMatch failed: " + std::string(std::strerror(-rc));
    return r;
  }
  std::atomic<bool> failed{false};
  std::mutex m;
  std::string error;
  auto fail = [&](std::string why) {
    std::lock_guard lk(m);
    if (error.empty()) error = std::move(why);
    failed = true;
  };
  std::thread receiver([&] {
    const int64_t deadline = now_ns() + 120'000'000'000;
    while (count.seen < events) {
      int k = sd_bus_process(sub.bus, nullptr);
      if (k < 0) return fail("sd_bus_process: " + std::string(std::strerror(-k)));
      if (k > 0) continue;
      if (failed || now_ns() > deadline)
        return fail("the subscriber stopped receiving after " + std::to_string(count.seen) + " signals");
      sd_bus_wait(sub.bus, 1'000'000);
    }
  });
  ProcUsage before = proc_usage(bus.pid());
  const int64_t start = now_ns();
  for (int n = 0; n < events && !failed; ++n) {
    rc = sd_bus_emit_signal(snd.bus, "/org/quarn/Bench", "org.quarn.Bench", "Event", "tx", static_cast<uint64_t>(n),
                            static_cast<int64_t>(now_ns()));
    if (rc >= 0 && (n % 1024 == 1023 || n == events - 1)) rc = sd_bus_flush(snd.bus);
    if (rc < 0) fail("sending failed: " + std::string(std::strerror(-rc)));
  }
  receiver.join();
  ProcUsage after = proc_usage(bus.pid());
  if (failed) {
    r.error = error;
    return r;
  }
  if (count.last_seq != events - 1) {
    r.error = "the last signal received is not the last sent";
    return r;
  }
  r.ok = true;
  r.per_s = events / (static_cast<double>(count.last_seen - start) / 1e9);
  fill_usage(r, before, after, events);
  return r;
}

// ---------------------------------------------------------------------------
// Figure 2: events into one Lua handler

constexpr int kTickEvery = 10000;

// The handler both sides run: `n` is a local of the chunk around it.
const std::string kHandler =
    "function(e)\n"
    "  n = n + 1\n"
    "  if n % 10000 == 0 then quarn.emit('bench.tick', { n = n }) end\n"
    "end";

// The daemon's init script: the handler, and a reset that zeroes its count
// and answers, so a round starts from 0 with everything before it handled.
std::string init_lua() {
  return "local n = 0\n"
         "quarn.on('bench.load', " +
         kHandler +
         ")\n"
         "quarn.on('bench.reset', function()\n"
         "  n = 0\n"
         "  quarn.emit('bench.ready', {})\n"
         "end)\n";
}

// Emits bench.reset until bench.ready comes back: the script is loaded and
// has handled every event sent before.
bool reset_lua(DaemonUnderTest& d, std::string& error) {
  int sub = subscribe_stream(d.socket(), "bench.ready");
  int em = connect_unix(d.socket());
  bool ok = false;
  if (sub >= 0 && em >= 0) {
    Lines replies(em), events(sub);
    std::string line;
    for (int attempt = 0; attempt < 100 && !ok; ++attempt) {
      if (!send_all(em, "{\"id\":\"r\",\"method\":\"emit\",\"params\":{\"event\":\"bench.reset\",\"data\":{}}}\n") ||
          !replies.next(line, 10000))
        break;
      ok = events.next(line, 200);
    }
  }
  if (sub >= 0) ::close(sub);
  if (em >= 0) ::close(em);
  if (!ok) error = "the Lua script did not answer bench.reset; daemon log: " + file_tail(d.log_path(), 1500);
  return ok;
}

Burst daemon_lua_burst(DaemonUnderTest& d, int events) {
  Burst r;
  if (!reset_lua(d, r.error)) return r;
  // At most this many events beyond the last tick: the daemon drops Lua
  // deliveries once 65,536 are waiting.
  constexpr int kWindow = 30000;
  return emit_burst(d, "bench.tick", "bench.load", events, kWindow, [events](Lines& lines, BurstProgress& progress) {
    std::string_view line;
    while (progress.done.load() < events) {
      if (!lines.next_view(line, 30000)) {
        progress.fail("no tick after " + std::to_string(progress.done.load()) +
                      " handled events (dropped deliveries or a dropped stream?)");
        return;
      }
      progress.done.store(number_after(line, "\"n\":"), std::memory_order_release);
    }
    progress.last_seen = now_ns();
  });
}

// The handler in a bare interpreter: the same text, `quarn.emit` a no-op,
// called with a fresh event table of the daemon's shape per call, as the
// daemon builds one per delivery.
Burst bare_lua_burst(int events) {
  Burst r;
  std::unique_ptr<lua_State, void (*)(lua_State*)> state(luaL_newstate(), lua_close);
  lua_State* L = state.get();
  if (!L) {
    r.error = "luaL_newstate failed";
    return r;
  }
  luaL_openlibs(L);
  const std::string chunk = "quarn = { emit = function() end }\nlocal n = 0\nreturn " + kHandler + "\n";
  if (luaL_loadbufferx(L, chunk.data(), chunk.size(), "=handler", "t") != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) {
    r.error = std::string("loading the handler failed: ") + lua_tostring(L, -1);
    return r;
  }
  const int handler = luaL_ref(L, LUA_REGISTRYINDEX);
  const lua_Integer timestamp =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const int64_t start = now_ns();
  for (int i = 0; i < events; ++i) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, handler);
    lua_createtable(L, 0, 4);
    lua_pushliteral(L, "bench.load");
    lua_setfield(L, -2, "event");
    lua_pushinteger(L, timestamp);
    lua_setfield(L, -2, "timestamp");
    lua_pushliteral(L, "system");
    lua_setfield(L, -2, "source");
    lua_createtable(L, 0, 1);
    lua_pushinteger(L, i);
    lua_setfield(L, -2, "seq");
    lua_setfield(L, -2, "data");
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
      r.error = std::string("handler failed: ") + lua_tostring(L, -1);
      return r;
    }
  }
  const int64_t end = now_ns();
  r.ok = true;
  r.per_s = events / (static_cast<double>(end - start) / 1e9);
  return r;
}

// ---------------------------------------------------------------------------
// Figure 3: a ping on a new connection per request

const std::string kPing = "{\"id\":\"1\",\"method\":\"ping\"}\n";

// One connect, ping, reply, close; -1 on failure.
int64_t ping_new_connection(const std::string& path) {
  const int64_t t0 = now_ns();
  int fd = connect_unix(path);
  if (fd < 0) return -1;
  Lines lines(fd);
  std::string_view reply;
  bool ok = send_all(fd, kPing) && lines.next_view(reply, 10000);
  ::close(fd);
  return ok ? now_ns() - t0 : -1;
}

struct Latencies {
  bool ok = false;
  std::string error;
  double p50_us = kNaN, p99_us = kNaN;
  void set(const std::vector<int64_t>& ns) {
    auto us = ns_to_us(ns);
    p50_us = quantile(us, 0.50);
    p99_us = quantile(us, 0.99);
    ok = !us.empty();
  }
};

// Alternates the two sides request by request.
std::pair<Latencies, Latencies> connect_round(const std::string& daemon_path, const std::string& echo_path, int requests) {
  std::vector<int64_t> d, e;
  d.reserve(requests);
  e.reserve(requests);
  int dfail = 0, efail = 0;
  for (int i = 0; i < requests; ++i) {
    if (int64_t x = ping_new_connection(daemon_path); x < 0)
      ++dfail;
    else
      d.push_back(x);
    if (int64_t y = ping_new_connection(echo_path); y < 0)
      ++efail;
    else
      e.push_back(y);
  }
  Latencies a, b;
  a.set(d);
  b.set(e);
  if (dfail) a.error = std::to_string(dfail) + " requests failed";
  if (efail) b.error = std::to_string(efail) + " requests failed";
  return {a, b};
}

// ---------------------------------------------------------------------------
// Figure 4: paced emits, emit-to-stream latency

// Emits named `name` on a kept connection to `socket`, each timed from its
// write until a subscriber (another connection) reads it; the replies are
// read by a third thread.
Latencies paced_stream(const std::string& socket, const std::string& name, int count, int rate) {
  Latencies r;
  int sub = subscribe_stream(socket, name);
  int em = connect_unix(socket);
  if (sub < 0 || em < 0) {
    if (sub >= 0) ::close(sub);
    if (em >= 0) ::close(em);
    r.error = "cannot connect or subscribe";
    return r;
  }
  std::atomic<bool> failed{false};
  std::mutex m;
  std::string error;
  std::vector<int64_t> lat;
  lat.reserve(count);
  std::thread reader([&] {
    Lines lines(sub);
    std::string_view line;
    for (int n = 0; n < count; ++n) {
      if (!lines.next_view(line, 20000)) {
        std::lock_guard lk(m);
        error = "the subscriber stopped receiving after " + std::to_string(n) + " events";
        failed = true;
        return;
      }
      const int64_t t = now_ns();
      const int64_t sent = number_after(line, "\"sent_ns\":");
      if (number_after(line, "\"seq\":") != n || sent <= 0) {
        std::lock_guard lk(m);
        error = "event " + std::to_string(n) + " missing or out of order: " + std::string(line);
        failed = true;
        return;
      }
      lat.push_back(t - sent);
    }
  });
  std::thread replies = drain_replies(em, count, failed, error, m);
  const std::string head = "{\"id\":\"e\",\"method\":\"emit\",\"params\":{\"event\":\"" + name + "\",\"data\":{\"seq\":";
  const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
  const auto start = Clock::now();
  std::string line;
  for (int n = 0; n < count && !failed; ++n) {
    std::this_thread::sleep_until(start + n * period);
    line = head;
    line += std::to_string(n);
    line += ",\"sent_ns\":";
    line += std::to_string(now_ns());
    line += "}}}\n";
    if (!send_all(em, line)) break;
  }
  reader.join();
  replies.join();
  ::close(em);
  ::close(sub);
  if (failed) {
    r.error = error;
    return r;
  }
  r.set(lat);
  return r;
}

Latencies daemon_paced(DaemonUnderTest& d, int count, int rate, int round) {
  return paced_stream(d.socket(), "bench.paced.r" + std::to_string(round), count, rate);
}

// `count` round trips started `rate` times a second, each timed into `lat`;
// false at the first one that fails.
template <class RoundTrip>
bool paced_round_trips(int count, int rate, std::vector<int64_t>& lat, RoundTrip&& round_trip) {
  lat.reserve(count);
  const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
  const auto start = Clock::now();
  for (int n = 0; n < count; ++n) {
    std::this_thread::sleep_until(start + n * period);
    const int64_t t0 = now_ns();
    if (!round_trip()) return false;
    lat.push_back(now_ns() - t0);
  }
  return true;
}

Latencies echo_paced(const std::string& path, int count, int rate) {
  Latencies r;
  int fd = connect_unix(path);
  if (fd < 0) {
    r.error = "cannot connect to the echo server";
    return r;
  }
  Lines lines(fd);
  std::string_view reply;
  std::vector<int64_t> lat;
  if (!paced_round_trips(count, rate, lat, [&] { return send_all(fd, kPing) && lines.next_view(reply, 10000); }))
    r.error = "echo round trip failed";
  ::close(fd);
  if (r.error.empty()) r.set(lat);
  return r;
}

// ---------------------------------------------------------------------------
// Reporting

struct SummaryLine {
  std::string what;
  std::string unit;
  double daemon = kNaN, base = kNaN, ratio = kNaN;
  std::string target;        // empty: none
  std::optional<bool> met;   // nullopt: not decidable
};
std::vector<SummaryLine> g_summary;

double ratio_of(double a, double b) { return (std::isnan(a) || std::isnan(b) || b == 0) ? kNaN : a / b; }

std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) out.push_back(ratio_of(a[i], b[i]));
  return out;
}

void print_round_error(const char* side, const std::string& error) {
  if (!error.empty()) std::printf("      %s: %s\n", side, error.c_str());
}

void header(const std::string& title) {
  std::printf("\n%s\n", title.c_str());
  std::fflush(stdout);
}

double loadavg1() {
  double l = kNaN;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = kNaN;
    std::fclose(f);
  }
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const Options opt = parse_options(argc, argv);
  const auto run_start = Clock::now();
  std::printf("bench_load: %d rounds%s; daemon %s; load average at start %s; %u CPUs\n", opt.rounds,
              opt.quick ? " (quick)" : "", daemon_binary().c_str(), fmt(loadavg1()).c_str(),
              std::thread::hardware_concurrency());
  std::printf("perf counters (%s): %s\n", perf_event_name().c_str(),
              perf_counts() ? "available, attached to the daemon during figures 1 and 2" : "not available, not used");

  std::unique_ptr<DaemonUnderTest> daemon;
  try {
    daemon = std::make_unique<DaemonUnderTest>(init_lua());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_load: %s\n", e.what());
    return 1;
  }
  // The baseline servers run in processes of their own, forked before this
  // process starts any thread.
  std::unique_ptr<EchoProcess> echo;
  try {
    echo = std::make_unique<EchoProcess>(daemon->root() + "/echo.sock");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_load: %s (the echo baselines are skipped)\n", e.what());
  }
  std::unique_ptr<EchoProcess> relay;
  try {
    relay = std::make_unique<EchoProcess>(daemon->root() + "/relay.sock", EchoServer::Mode::Relay);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_load: %s (the relay baseline is skipped)\n", e.what());
  }
  {
    std::string error;
    if (!reset_lua(*daemon, error)) {
      std::fprintf(stderr, "bench_load: %s\n", error.c_str());
      return 1;
    }
  }

  // Idle: settled after start and the script's load.
  header("idle daemon (after start, init script loaded)");
  std::this_thread::sleep_for(500ms);
  const double idle_rss_kb = vm_rss_kb(daemon->pid());
  const ProcUsage idle0 = proc_usage(daemon->pid());
  std::this_thread::sleep_for(std::chrono::seconds(opt.idle_seconds));
  const ProcUsage idle1 = proc_usage(daemon->pid());
  const double idle_ctx = idle1.ctx - idle0.ctx;
  std::printf("  VmRSS %s KiB, %d threads; over %d s idle: %s context switches, %s ms CPU\n", fmt(idle_rss_kb).c_str(),
              idle1.threads, opt.idle_seconds, fmt(idle_ctx).c_str(), fmt((idle1.cpu_s - idle0.cpu_s) * 1000).c_str());
  g_summary.push_back({"idle RSS", "KiB", idle_rss_kb, kNaN, kNaN, "", std::nullopt});
  g_summary.push_back({"idle context switches / " + std::to_string(opt.idle_seconds) + " s", "", idle_ctx, kNaN, kNaN,
                       "~0", idle_ctx <= 2});

  // 1. Stream throughput.
  {
    header("[1] pipelined emits on one connection -> one stream subscriber, " + fmt(opt.stream_events) +
           " events per round; baseline: private dbus-daemon, one sd-bus sender -> one matching subscriber");
    std::unique_ptr<DbusDaemon> bus;
    char tmpl[] = "/tmp/qbdbus.XXXXXX";
    std::string bus_dir = ::mkdtemp(tmpl) ? tmpl : "";
    if (!bus_dir.empty()) {
      bus = std::make_unique<DbusDaemon>(bus_dir);
      if (!bus->ok()) std::printf("  D-Bus baseline skipped: %s\n", bus->error().c_str());
    }
    std::vector<double> q, b, cpu, ctx, perf, bus_cpu;
    for (int round = 1; round <= opt.rounds; ++round) {
      Burst dq = daemon_stream_burst(*daemon, opt.stream_events, round);
      Burst db;
      if (bus && bus->ok()) db = dbus_stream_burst(*bus, opt.stream_events);
      q.push_back(dq.ok ? dq.per_s : kNaN);
      b.push_back(db.ok ? db.per_s : kNaN);
      cpu.push_back(dq.ok ? dq.cpu_us_per_event : kNaN);
      ctx.push_back(dq.ok ? dq.ctx_per_event : kNaN);
      perf.push_back(dq.ok ? dq.counter_per_event : kNaN);
      bus_cpu.push_back(db.ok ? db.cpu_us_per_event : kNaN);
      std::printf(
          "  round %d: quarnd %s ev/s (%s us CPU/ev, %s cs/ev, emitter stalled %s%%)   dbus %s ev/s (dbus-daemon %s us "
          "CPU/msg)   ratio %s\n",
          round, fmt(q.back()).c_str(), fmt(cpu.back()).c_str(), fmt(ctx.back()).c_str(),
          fmt(dq.stalled_share * 100).c_str(), fmt(b.back()).c_str(), fmt(bus_cpu.back()).c_str(),
          fmt(ratio_of(q.back(), b.back())).c_str());
      print_round_error("quarnd", dq.error);
      if (bus && bus->ok()) print_round_error("dbus", db.error);
      std::fflush(stdout);
    }
    const double mq = median(q), mb = median(b), mr = median(ratios(q, b));
    std::printf("  median: quarnd %s ev/s, dbus %s ev/s, ratio %s; quarnd CPU %s us/ev, %s cs/ev%s\n", fmt(mq).c_str(),
                fmt(mb).c_str(), fmt(mr).c_str(), fmt(median(cpu)).c_str(), fmt(median(ctx)).c_str(),
                std::isnan(median(perf)) ? "" : (", " + fmt(median(perf)) + " " + perf_event_name() + "/ev").c_str());
    g_summary.push_back({"[1] stream events/s (vs dbus signals/s)", "ev/s", mq, mb, mr, "quarnd >= 400,000 ev/s",
                         std::isnan(mq) ? std::nullopt : std::optional<bool>(mq >= 400000)});
    g_summary.push_back({"[1] quarnd CPU per event (vs dbus-daemon)", "us", median(cpu), median(bus_cpu),
                         median(ratios(cpu, bus_cpu)), "", std::nullopt});
    g_summary.push_back({"[1] quarnd context switches per event", "", median(ctx), kNaN, kNaN, "", std::nullopt});
    bus.reset();
    if (!bus_dir.empty() && !std::getenv("QUARN_BENCH_KEEP")) {
      std::error_code ec;
      fs::remove_all(bus_dir, ec);
    }
  }

  // 2. Lua handler throughput.
  {
    const int events = std::max(kTickEvery, opt.lua_events / kTickEvery * kTickEvery);
    header("[2] emits into one Lua handler (tick every 10,000) -> last tick at a stream subscriber, " + fmt(events) +
           " events per round; baseline: the same handler called from C in a bare Lua 5.4");
    std::vector<double> q, b, cpu, ctx, perf;
    for (int round = 1; round <= opt.rounds; ++round) {
      Burst dq = daemon_lua_burst(*daemon, events);
      Burst db = bare_lua_burst(events);
      q.push_back(dq.ok ? dq.per_s : kNaN);
      b.push_back(db.ok ? db.per_s : kNaN);
      cpu.push_back(dq.ok ? dq.cpu_us_per_event : kNaN);
      ctx.push_back(dq.ok ? dq.ctx_per_event : kNaN);
      perf.push_back(dq.ok ? dq.counter_per_event : kNaN);
      std::printf(
          "  round %d: quarnd %s calls/s (%s us CPU/ev, %s cs/ev, emitter stalled %s%%)   bare Lua %s calls/s   ratio "
          "%s\n",
          round, fmt(q.back()).c_str(), fmt(cpu.back()).c_str(), fmt(ctx.back()).c_str(),
          fmt(dq.stalled_share * 100).c_str(), fmt(b.back()).c_str(), fmt(ratio_of(q.back(), b.back())).c_str());
      print_round_error("quarnd", dq.error);
      print_round_error("bare Lua", db.error);
      std::fflush(stdout);
    }
    const double mq = median(q), mb = median(b), mr = median(ratios(q, b));
    std::printf("  median: quarnd %s calls/s, bare Lua %s calls/s, ratio %s; quarnd CPU %s us/ev, %s cs/ev%s\n",
                fmt(mq).c_str(), fmt(mb).c_str(), fmt(mr).c_str(), fmt(median(cpu)).c_str(), fmt(median(ctx)).c_str(),
                std::isnan(median(perf)) ? "" : (", " + fmt(median(perf)) + " " + perf_event_name() + "/ev").c_str());
    g_summary.push_back({"[2] Lua handler calls/s (vs bare Lua)", "calls/s", mq, mb, mr, "ratio >= 0.30",
                         std::isnan(mr) ? std::nullopt : std::optional<bool>(mr >= 0.30)});
    g_summary.push_back({"[2] quarnd CPU per event", "us", median(cpu), kNaN, kNaN, "", std::nullopt});
    g_summary.push_back({"[2] quarnd context switches per event", "", median(ctx), kNaN, kNaN, "", std::nullopt});
  }

  // 3. New-connection round trip.
  if (echo) {
    header("[3] ping on a new connection per request (connect, request, reply, close), " + fmt(opt.connect_requests) +
           " per side and round, alternating; baseline: epoll line-echo server");
    std::vector<double> q50, q99, b50, b99;
    for (int round = 1; round <= opt.rounds; ++round) {
      auto [dq, db] = connect_round(daemon->socket(), echo->path(), opt.connect_requests);
      q50.push_back(dq.p50_us);
      q99.push_back(dq.p99_us);
      b50.push_back(db.p50_us);
      b99.push_back(db.p99_us);
      std::printf("  round %d: quarnd p50 %s us p99 %s us   echo p50 %s us p99 %s us   ratio p50 %s p99 %s\n", round,
                  fmt(dq.p50_us).c_str(), fmt(dq.p99_us).c_str(), fmt(db.p50_us).c_str(), fmt(db.p99_us).c_str(),
                  fmt(ratio_of(dq.p50_us, db.p50_us)).c_str(), fmt(ratio_of(dq.p99_us, db.p99_us)).c_str());
      print_round_error("quarnd", dq.error);
      print_round_error("echo", db.error);
      std::fflush(stdout);
    }
    const double r50 = median(ratios(q50, b50)), r99 = median(ratios(q99, b99));
    std::printf("  median: quarnd p50 %s us p99 %s us, echo p50 %s us p99 %s us, ratio p50 %s p99 %s\n",
                fmt(median(q50)).c_str(), fmt(median(q99)).c_str(), fmt(median(b50)).c_str(), fmt(median(b99)).c_str(),
                fmt(r50).c_str(), fmt(r99).c_str());
    g_summary.push_back({"[3] new-connection ping p50 (vs echo)", "us", median(q50), median(b50), r50, "ratio <= 1.2",
                         std::isnan(r50) ? std::nullopt : std::optional<bool>(r50 <= 1.2)});
    g_summary.push_back({"[3] new-connection ping p99 (vs echo)", "us", median(q99), median(b99), r99, "", std::nullopt});
  }

  // 4. Paced latency.
  if (echo) {
    const int count = opt.paced_seconds * opt.paced_rate;
    header("[4] " + fmt(opt.paced_rate) + " emits/s for " + std::to_string(opt.paced_seconds) +
           " s on a kept connection, emit -> stream subscriber latency; baseline: echo server kept-connection round "
           "trip at the same pace");
    std::vector<double> q50, q99, b50, b99, c50, c99;
    for (int round = 1; round <= opt.rounds; ++round) {
      Latencies dq = daemon_paced(*daemon, count, opt.paced_rate, round);
      Latencies db = echo_paced(echo->path(), count, opt.paced_rate);
      Latencies dc = relay ? paced_stream(relay->path(), "bench.paced", count, opt.paced_rate) : Latencies{};
      q50.push_back(dq.ok ? dq.p50_us : kNaN);
      q99.push_back(dq.ok ? dq.p99_us : kNaN);
      b50.push_back(db.ok ? db.p50_us : kNaN);
      b99.push_back(db.ok ? db.p99_us : kNaN);
      c50.push_back(dc.ok ? dc.p50_us : kNaN);
      c99.push_back(dc.ok ? dc.p99_us : kNaN);
      std::printf("  round %d: quarnd p50 %s us p99 %s us   echo p50 %s us p99 %s us   ratio p99 %s   "
                  "relay p50 %s us p99 %s us\n",
                  round, fmt(q50.back()).c_str(), fmt(q99.back()).c_str(), fmt(b50.back()).c_str(),
                  fmt(b99.back()).c_str(), fmt(ratio_of(q99.back(), b99.back())).c_str(), fmt(c50.back()).c_str(),
                  fmt(c99.back()).c_str());
      print_round_error("quarnd", dq.error);
      print_round_error("echo", db.error);
      print_round_error("relay", dc.error);
      std::fflush(stdout);
    }
    const double r99 = median(ratios(q99, b99));
    std::printf("  median: quarnd p50 %s us p99 %s us, echo p50 %s us p99 %s us, ratio p99 %s; "
                "relay p50 %s us p99 %s us\n",
                fmt(median(q50)).c_str(), fmt(median(q99)).c_str(), fmt(median(b50)).c_str(),
                fmt(median(b99)).c_str(), fmt(r99).c_str(), fmt(median(c50)).c_str(), fmt(median(c99)).c_str());
    g_summary.push_back({"[4] paced emit->stream p50 (vs echo RTT)", "us", median(q50), median(b50),
                         median(ratios(q50, b50)), "", std::nullopt});
    g_summary.push_back({"[4] paced emit->stream p99 (vs echo RTT)", "us", median(q99), median(b99), r99, "ratio <= 3",
                         std::isnan(r99) ? std::nullopt : std::optional<bool>(r99 <= 3)});
    g_summary.push_back({"[4] p50 (vs one-thread relay)", "us", median(q50), median(c50),
                         median(ratios(q50, c50)), "", std::nullopt});
    g_summary.push_back({"[4] p99 (vs one-thread relay)", "us", median(q99), median(c99),
                         median(ratios(q99, c99)), "", std::nullopt});
  }

  const double end_rss_kb = vm_rss_kb(daemon->pid());
  const bool alive = daemon->running();
  const double seconds = std::chrono::duration<double>(Clock::now() - run_start).count();

  std::printf("\nsummary (medians over %d rounds; ratio = median of the per-round ratios quarnd/baseline)\n", opt.rounds);
  std::printf("  %-44s %14s %14s %8s  %s\n", "figure", "quarnd", "baseline", "ratio", "target");
  for (const auto& s : g_summary) {
    std::string target = s.target.empty() ? "" : s.target + (s.met ? (*s.met ? "  (met)" : "  (not met)") : "");
    std::printf("  %-44s %14s %14s %8s  %s\n", (s.what + (s.unit.empty() ? "" : " [" + s.unit + "]")).c_str(),
                fmt(s.daemon).c_str(), fmt(s.base).c_str(), fmt(s.ratio).c_str(), target.c_str());
  }
  std::printf("  daemon VmRSS after the run: %s KiB; daemon %s\n", fmt(end_rss_kb).c_str(),
              alive ? "still running" : "NOT RUNNING (see its log)");
  std::printf("  run took %.0f s; load average at end %s\n", seconds, fmt(loadavg1()).c_str());
  if (!alive) std::printf("%s\n", file_tail(daemon->log_path()).c_str());
  return 0;
}
