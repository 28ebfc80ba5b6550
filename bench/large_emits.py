#!/usr/bin/python3
"""Memory of a real quarnd through large emits: EMITS (default 60) request
lines of 1 MiB, each an "emit" whose data is an array of empty objects
(`[{},{},...]`) filling the line, sent back to back on one connection.

Printed per run: the daemon's RSS when idle before, its peak during the
emits, its RSS once the last reply came and 10 s later; the round-trip time
of pings sent one after another on a second connection during the emits
(median, 99th percentile, worst); and what an "events.replay" returns after
it (events and bytes). The run "stalled" adds a stream subscriber that never
reads, whose backlog the daemon must keep bounded too.

The machine's other load shows in the figures: repeat the runs.

Usage: bench/large_emits.py BUILD_DIR [RUN ...]   (runs: plain, stalled)
"""
import json, os, socket, statistics, sys, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_support import Daemon, PeakRss, connect, rss_kib

build = os.path.abspath(sys.argv[1])
runs = sys.argv[2:] or ["plain", "stalled"]
EMITS = int(os.environ.get("QUARN_BENCH_EMITS", "60"))
LINE = 1024 * 1024  # the longest request line the daemon takes


def emit_line(i):
    head = '{"id":"%d","method":"emit","params":{"event":"bench.large","data":[' % i
    tail = "]}}"
    count = (LINE - len(head) - len(tail) + 1) // 3
    return (head + ",".join(["{}"] * count) + tail).encode()


class Pinger(threading.Thread):
    """Pings one after another on a kept connection until stopped."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.sock, self.file = connect(path)
        self.times, self.stopped, self.failed = [], False, None

    def run(self):
        i = 0
        while not self.stopped:
            t0 = time.monotonic()
            self.file.write(b'{"id":"p%d","method":"ping"}\n' % i)
            self.file.flush()
            reply = self.file.readline()
            if b'"ok":true' not in reply:
                self.failed = reply
                return
            self.times.append(time.monotonic() - t0)
            i += 1
            time.sleep(0.005)


def request(path, line):
    s, f = connect(path)
    f.write(line + b"\n")
    f.flush()
    reply = f.readline()
    s.close()
    return reply


def run(kind):
    with Daemon(build, "qle") as daemon:
        daemon.write_config()
        daemon.start()
        daemon.wait_for_socket()
        path = daemon.sock_path
        while b'"ok":true' not in request(path, b'{"id":"0","method":"ping"}'):
            time.sleep(0.05)
        time.sleep(1)
        idle = rss_kib(daemon.pid)

        stalled = None
        if kind == "stalled":
            stalled = socket.socket(socket.AF_UNIX)
            stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            stalled.connect(path)
            stalled.sendall(b'{"id":"s","method":"events.subscribe"}\n')
            ack = b""
            while not ack.endswith(b"\n"):
                ack += stalled.recv(1)

        lines = [emit_line(i) for i in range(EMITS)]
        sampler = PeakRss(daemon.pid, 0.01)
        sampler.start()
        pinger = Pinger(path)
        pinger.start()
        s = socket.socket(socket.AF_UNIX)
        s.connect(path)
        replies = []
        reader_file = s.makefile("rb")
        reader = threading.Thread(target=lambda: replies.extend(reader_file.readline() for _ in range(EMITS)))
        reader.start()
        t0 = time.monotonic()
        for line in lines:
            s.sendall(line + b"\n")
        reader.join()
        took = time.monotonic() - t0
        pinger.stopped = True
        pinger.join()
        sampler.stop()
        at_end = rss_kib(daemon.pid)
        ok = sum(1 for r in replies if b'"emitted":true' in r)
        time.sleep(10)
        after = rss_kib(daemon.pid)
        replay = request(path, b'{"id":"r","method":"events.replay","params":{"since_ms":3600000}}')
        replayed = json.loads(replay).get("result", [])
        large = sum(1 for e in replayed if e["event"] == "bench.large")
        alive = b'"ok":true' in request(path, b'{"id":"1","method":"ping"}')

        ms = sorted(t * 1000 for t in pinger.times)
        p99 = ms[min(len(ms) - 1, int(len(ms) * 0.99))] if ms else float("nan")
        print(f"{kind}: {ok}/{EMITS} emits of 1 MiB in {took:.2f} s; RSS idle {idle / 1024:.0f} MiB, "
              f"peak {sampler.peak / 1024:.0f} MiB, at the last reply {at_end / 1024:.0f} MiB, "
              f"10 s later {after / 1024:.0f} MiB")
        print(f"{kind}: ping during the emits: {len(ms)} pings, median {statistics.median(ms) if ms else 0:.1f} ms, "
              f"p99 {p99:.1f} ms, worst {ms[-1] if ms else 0:.1f} ms"
              + (f" (ping failed: {pinger.failed!r})" if pinger.failed else ""))
        print(f"{kind}: replay afterwards: {len(replayed)} events, {large} large, {len(replay) / 1048576:.1f} MiB; "
              f"daemon answers: {alive}")
        if stalled:
            stalled.close()
        s.close()


for kind in runs:
    run(kind)
