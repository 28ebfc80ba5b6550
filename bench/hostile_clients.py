#!/usr/bin/python3
"""What clients of the daemon's own user can cost everyone else: the peak RSS
of a real quarnd and the latency of a ping sent every 20 ms on a connection
of its own while one of these recipes runs (each on a fresh daemon):

  filter      a stream subscribed with a 40 KB filter ("**", 40 KB of "a",
              "b") while a client sends events with 40 KB names for 5 s
  limits      the same with the longest filter and names the daemon takes
              (256 and 1024 bytes)
  replay      60 MB of events in the history, then 12 clients that ask for
              the replay and never read it, for 5 s
  halflines   500 clients that each send 900 KB of a request line without
              its end and wait, for 5 s

Prints, per recipe, the idle RSS before, the peak RSS during it, and the
pings' median, 99th percentile and worst latency (a ping that got no answer
within 30 s counts as 30 s).

Usage: bench/hostile_clients.py BUILD_DIR [RECIPE ...]
  (BUILD_DIR/daemon/quarnd is run; another build's daemon can be compared)
"""
import json, os, socket, sys, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_support import Daemon, PeakRss, connect, rss_kib

build = os.path.abspath(sys.argv[1])
recipes = sys.argv[2:] or ["filter", "limits", "replay", "halflines"]
RUN = float(os.environ.get("QUARN_BENCH_SECONDS", "5"))


class Pinger(threading.Thread):
    """Pings every 20 ms until stopped, keeping each round trip's time."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.s, self.f = connect(path)
        self.s.settimeout(30)
        self.times, self.stopped = [], False

    def run(self):
        n = 0
        while not self.stopped:
            n += 1
            t0 = time.monotonic()
            try:
                self.f.write(b'{"id":"%d","method":"ping","params":{}}\n' % n)
                self.f.flush()
                self.f.readline()
                self.times.append(time.monotonic() - t0)
            except OSError:
                self.times.append(30.0)
                return
            time.sleep(0.02)

    def stop(self):
        self.stopped = True
        self.join()

    def summary(self):
        t = sorted(self.times) or [0.0]
        pick = lambda q: t[min(len(t) - 1, int(q * len(t)))] * 1000
        return f"ping median {pick(0.5):.1f} ms, p99 {pick(0.99):.1f} ms, worst {t[-1] * 1000:.1f} ms ({len(t)} pings)"


def request_line(rid, method, params):
    return (json.dumps({"id": rid, "method": method, "params": params}) + "\n").encode()


def subscribe(path, pattern):
    s, f = connect(path)
    f.write(request_line("s", "events.subscribe", {"filter": pattern}))
    f.flush()
    return s, f.readline()


def emit_names(path, name, stop):
    """Sends events named NAME, 16 per write, reading the replies, until STOP."""
    s, f = connect(path)
    line = request_line("e", "emit", {"event": name})
    try:
        while not stop.is_set():
            f.write(line * 16)
            f.flush()
            for _ in range(16):
                if not f.readline():
                    return
    except OSError:
        return  # the daemon stopped at the end of the recipe


def filter_recipe(daemon, pattern, name):
    held = [subscribe(daemon.sock_path, pattern)]
    print(f"  subscribe with a {len(pattern)}-byte filter: {held[0][1].decode().strip()[:80]}")
    stop = threading.Event()
    flood = threading.Thread(target=emit_names, args=(daemon.sock_path, name, stop), daemon=True)
    flood.start()
    time.sleep(RUN)
    stop.set()
    return held


def replay_recipe(daemon):
    s, f = connect(daemon.sock_path)
    pad = "x" * (512 * 1024)
    for i in range(120):
        f.write(request_line(str(i), "emit", {"event": "quarn.bench.big", "data": {"i": i, "pad": pad}}))
        f.flush()
        f.readline()
    held = []
    for _ in range(12):
        c, cf = connect(daemon.sock_path)
        cf.write(request_line("r", "events.replay", {"since_ms": 3600000}))
        cf.flush()
        held.append((c, cf))
    time.sleep(RUN)
    return held


def halflines_recipe(daemon):
    held = []
    chunk = b'{"id":"1","method":"emit","params":{"event":"quarn.bench.x","data":"' + b"x" * (900 * 1024)
    for _ in range(500):
        try:
            c = socket.socket(socket.AF_UNIX)
            c.connect(daemon.sock_path)
            c.settimeout(5)
            try:
                c.sendall(chunk)
            except OSError:
                pass  # refused, or closed once over a bound
            held.append(c)
        except OSError:
            break
    time.sleep(RUN)
    return held


for recipe in recipes:
    with Daemon(build, "qhc") as daemon:
        daemon.write_config()
        daemon.start()
        daemon.wait_for_socket(10)
        time.sleep(0.5)
        idle = rss_kib(daemon.pid)
        peak = PeakRss(daemon.pid, 0.05)
        peak.start()
        pinger = Pinger(daemon.sock_path)
        pinger.start()
        print(f"{recipe}:")
        if recipe == "filter":
            held = filter_recipe(daemon, "**" + "a" * (40 * 1024) + "b", "quarn." + "a" * (40 * 1024))
        elif recipe == "limits":
            held = filter_recipe(daemon, "**" + "a" * 253 + "b", "quarn." + "a" * 1018)
        elif recipe == "replay":
            held = replay_recipe(daemon)
        else:
            held = halflines_recipe(daemon)
        pinger.stop()
        peak.stop()
        print(f"  RSS idle {idle // 1024} MB, peak {peak.peak // 1024} MB; {pinger.summary()}")
        del held
