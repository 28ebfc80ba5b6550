// Private D-Bus buses and python3-dbusmock services for tests: a system-type
// and a session dbus-daemon listening on unix:path= sockets in a temporary
// directory (a restarted bus keeps its address), and mocks started against
// them. Everything is stopped by pid when the stand-in goes away. Header only,
// so that unit and integration tests can both use it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quarn::test {

// Python for DbusStandIn::py on the system bus with the bluez5 template:
// `register(adapter, devices)`: an adapter registered together with its
// devices, as bluetoothd does at its start or when a controller is plugged
// in: once the adapter is shown its devices are listed too; their own
// InterfacesAdded follow the adapter's. Each device is (address, name,
// paired, connected).
inline constexpr const char* kBluezRegister = R"(
bz = bus.get_object('org.bluez', '/org/bluez')
BM = 'org.bluez.Mock'
def register(adapter, devices):
    root = bus.get_object('org.bluez', '/')
    made = []
    for address, name, paired, connected in devices:
        path = '/org/bluez/%s/dev_%s' % (adapter, address.replace(':', '_'))
        props = {'Address': dbus.String(address, variant_level=1), 'Name': dbus.String(name, variant_level=1),
                 'Alias': dbus.String(name, variant_level=1), 'Paired': dbus.Boolean(paired, variant_level=1),
                 'Connected': dbus.Boolean(connected, variant_level=1),
                 'Adapter': dbus.ObjectPath('/org/bluez/' + adapter, variant_level=1)}
        root.AddObject(path, 'org.bluez.Device1', props, [], dbus_interface=MOCK)
        made.append((path, props))
    bz.AddAdapter(adapter, 'host', dbus_interface=BM)
    for path, props in made:
        root.EmitSignal('org.freedesktop.DBus.ObjectManager', 'InterfacesAdded', 'oa{sa{sv}}',
                        [dbus.ObjectPath(path), {'org.bluez.Device1': props}], dbus_interface=MOCK)
)";

// Python for DbusStandIn::py on the session bus: `sd`, the test controls of
// tests/support/systemd_user_manager.py.
inline constexpr const char* kSystemdControl =
    "sd = dbus.Interface(bus.get_object('org.freedesktop.systemd1', '/org/freedesktop/systemd1'), "
    "'test.SystemdStandIn')\n";

class DbusStandIn {
 public:
  enum class Bus { System, Session };

  DbusStandIn() {
    char tmpl[] = "/tmp/qdb-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~DbusStandIn() {
    for (auto& [pid, _] : mocks_) stop_pid(pid, true);
    stop_bus(Bus::System);
    stop_bus(Bus::Session);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  DbusStandIn(const DbusStandIn&) = delete;

  const std::string& dir() const { return dir_; }
  std::string address(Bus b) const { return "unix:path=" + dir_ + (b == Bus::System ? "/system" : "/session"); }

  // The variables that point sd-bus, dbusmock and the tools at these buses.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"DBUS_SYSTEM_BUS_ADDRESS", address(Bus::System)}, {"DBUS_SESSION_BUS_ADDRESS", address(Bus::Session)}};
  }
  // Sets them in this process (for code under test that runs in-process).
  void export_env() const {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address(Bus::System).c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address(Bus::Session).c_str(), 1);
  }

  bool start_bus(Bus b) {
    const std::string sock = dir_ + (b == Bus::System ? "/system" : "/session");
    std::filesystem::remove(sock);
    const std::string conf = dir_ + (b == Bus::System ? "/system.conf" : "/session.conf");
    std::ofstream(conf) << "<busconfig><type>" << (b == Bus::System ? "system" : "session")
                        << "</type><listen>unix:path=" << sock
                        << "</listen><auth>EXTERNAL</auth>"
                           "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "</policy></busconfig>\n";
    auto out = run({"dbus-daemon", "--config-file=" + conf, "--fork", "--nopidfile", "--print-address=1",
                    "--print-pid=1"});
    if (!out) return false;
    auto nl = out->find('\n');
    if (nl == std::string::npos) return false;
    bus_pid(b) = std::stoi(out->substr(nl + 1));
    return true;
  }

  void stop_bus(Bus b) {
    if (bus_pid(b) > 0) ::kill(bus_pid(b), SIGTERM);
    // Not our child (it forked): wait until it is gone.
    for (int i = 0; i < 200 && bus_pid(b) > 0 && ::kill(bus_pid(b), 0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bus_pid(b) = -1;
  }

  // Starts `python3 -m dbusmock` with the template and waits until `name`
  // is owned on the bus. Returns the mock's pid, or -1.
  pid_t start_mock(Bus b, const std::string& tmpl, const std::string& name, const std::string& params = "") {
    std::vector<std::string> argv{"/usr/bin/python3", "-m", "dbusmock", b == Bus::System ? "--system" : "--session",
                                  "--template", tmpl};
    if (!params.empty()) {
      argv.push_back("-p");
      argv.push_back(params);
    }
    return start_service(b, argv, name);
  }

  // Starts a stand-in program and waits until `name` is owned on the bus.
  // Returns its pid, or -1; it is stopped with the mocks.
  pid_t start_service(Bus b, const std::vector<std::string>& argv, const std::string& name) {
    pid_t pid = spawn(argv, "/dev/null");
    if (pid < 0) return -1;
    mocks_[pid] = b;
    if (!wait_for_name(b, name, true)) return -1;
    return pid;
  }

  void stop_mock(pid_t pid) {
    stop_pid(pid, true);
    mocks_.erase(pid);
  }
  // Ends a mock with SIGKILL: it leaves the bus without a word.
  void kill_mock(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    mocks_.erase(pid);
  }

  bool wait_for_name(Bus b, const std::string& name, bool owned,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto out = run({"dbus-send", "--bus=" + address(b), "--print-reply", "--dest=org.freedesktop.DBus",
                      "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name});
      if (out && (out->find("boolean true") != std::string::npos) == owned) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
  }

  // Runs Python code with `dbus`, `bus` (a connection to the chosen bus) and
  // MOCK (the dbusmock control interface) in scope; its standard output, or
  // nullopt when it failed.
  std::optional<std::string> py(Bus b, const std::string& code) {
    const std::string script = "import dbus, sys\nbus = dbus.bus.BusConnection('" + address(b) +
                               "')\nMOCK = 'org.freedesktop.DBus.Mock'\n" + code + "\n";
    return run({"/usr/bin/python3", "-c", script});
  }

 private:
  pid_t& bus_pid(Bus b) { return b == Bus::System ? system_pid_ : session_pid_; }

  static void stop_pid(pid_t pid, bool child) {
    if (pid <= 0) return;
    ::kill(pid, SIGCONT);
    ::kill(pid, SIGTERM);
    if (!child) return;
    for (int i = 0; i < 300; ++i) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) != 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  std::vector<std::string> child_env() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      if (kv.rfind("DBUS_SYSTEM_BUS_ADDRESS=", 0) == 0 || kv.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) continue;
      env.push_back(kv);
    }
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + address(Bus::System));
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address(Bus::Session));
    return env;
  }

  // Starts a program with stdin from /dev/null and stdout into `out_fd`
  // (or the file `out_path`); stderr is discarded.
  pid_t spawn(const std::vector<std::string>& argv, const std::string& out_path, int out_fd = -1) {
    std::vector<std::string> env = child_env();
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0)
      posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    else
      posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int r = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    return r == 0 ? pid : -1;
  }

  // Runs a program to its end (30 s at most); its output when it exited 0.
  std::optional<std::string> run(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    pid_t pid = spawn(argv, "", fds[1]);
    ::close(fds[1]);
    if (pid < 0) {
      ::close(fds[0]);
      return std::nullopt;
    }
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return std::nullopt;
    return out;
  }

  std::string dir_;
  pid_t system_pid_ = -1, session_pid_ = -1;
  std::map<pid_t, Bus> mocks_;
};

}  // namespace quarn::test
