"""What the Python benchmarks share: a real quarnd started from a build
directory in a temporary root of its own (config, home and runtime
directory), its /proc status figures, a peak-RSS sampler and connections to
its socket. Imported by the scripts beside it; not a benchmark itself.
"""
import os, shutil, socket, subprocess, tempfile, threading, time

ADAPTERS = ("udev", "power", "network", "bluetooth", "systemd", "hyprland", "podman", "git", "filesystem")


def status_field(pid, key):
    """The number of a /proc/PID/status line such as VmRSS (KiB) or Threads; 0 if absent."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def rss_kib(pid):
    return status_field(pid, "VmRSS")


class PeakRss(threading.Thread):
    """Peak RSS of a process, sampled every INTERVAL seconds until stopped
    or until the process is gone."""

    def __init__(self, pid, interval):
        super().__init__(daemon=True)
        self.pid, self.interval, self.peak, self.stopped = pid, interval, 0, False

    def run(self):
        while not self.stopped:
            try:
                self.peak = max(self.peak, rss_kib(self.pid))
            except OSError:
                return
            time.sleep(self.interval)

    def stop(self):
        self.stopped = True
        self.join()


def connect(path):
    """A new connection to the daemon's socket and a line file over it."""
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    return s, s.makefile("rwb")


class Daemon:
    """A quarnd in a temporary root: ROOT/cfg/quarn is its config directory,
    ROOT/home its home and ROOT/run (0700) its runtime directory. The script
    writes its config and any other files, may add to `env`, then starts it;
    close() stops it and removes the root."""

    def __init__(self, build, prefix):
        self.build = build
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.cfg = os.path.join(self.root, "cfg", "quarn")
        self.home = os.path.join(self.root, "home")
        self.run_dir = os.path.join(self.root, "run")
        os.makedirs(self.cfg)
        os.makedirs(self.home)
        os.makedirs(self.run_dir, mode=0o700)
        self.sock_path = os.path.join(self.run_dir, "quarn", "quarnd.sock")
        self.env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.root, "cfg"),
                        XDG_RUNTIME_DIR=self.run_dir, NO_COLOR="1", TZ="UTC")
        self.process = None
        self.pid = None

    def write_config(self, extra="", enabled=(), adapter_lines=None):
        """quarnd.toml with warnings only and no builtin modules; EXTRA
        follows [modules]; every adapter is disabled but those in ENABLED,
        and ADAPTER_LINES[name] follows an enabled adapter's `enabled`."""
        adapter_lines = adapter_lines or {}
        with open(os.path.join(self.cfg, "quarnd.toml"), "w") as f:
            f.write('[daemon]\nlog_level = "warn"\n[modules]\nbuiltin = false\n' + extra)
            for a in ADAPTERS:
                on = a in enabled
                f.write(f"[adapters.{a}]\nenabled = {'true' if on else 'false'}\n")
                if on:
                    f.write(adapter_lines.get(a, ""))

    def start(self, argv_prefix=()):
        """Starts BUILD/daemon/quarnd, under ARGV_PREFIX if given: a wrapper
        that runs it in its own place (`unshare -n --` does), so that `pid`
        is the daemon's."""
        argv = list(argv_prefix) + [os.path.join(self.build, "daemon", "quarnd")]
        self.process = subprocess.Popen(argv, env=self.env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        self.pid = self.process.pid

    def wait_for_socket(self, seconds=20):
        """Waits up to SECONDS for the socket to appear; it does not say
        whether it did (the first connection will)."""
        for _ in range(round(seconds / 0.05)):
            if os.path.exists(self.sock_path):
                break
            time.sleep(0.05)

    def close(self):
        if self.process:
            self.process.terminate()
            self.process.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
