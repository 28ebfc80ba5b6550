#!/usr/bin/python3
"""A handler that notifies on every event of a burst, against a notification
program that takes 5 s: a real quarnd gets BURST events (default 2000) at
once, then for WATCH seconds (default 15) this script samples the daemon's
threads and live children from /proc and times `ping` over one open
connection every 10 ms. The same pings timed on the idle daemon first are
the baseline printed beside the storm's figures.

Usage: bench/notify_storm.py BUILD_DIR [BURST] [WATCH]
"""
import json, os, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_support import Daemon, connect, rss_kib, status_field

build = sys.argv[1]
burst = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
watch = float(sys.argv[3]) if len(sys.argv) > 3 else 15.0


def children_of(pid):
    n = 0
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        if int(stat[stat.rfind(")") + 2:].split()[1]) == pid:
            n += 1
    return n


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


with Daemon(build, "qns") as daemon:
    notify = os.path.join(daemon.root, "notify")
    with open(notify, "w") as f:
        f.write("#!/bin/sh\nexec sleep 5\n")
    os.chmod(notify, 0o755)
    daemon.write_config(extra=f'[notifications]\nnotify_send_path = "{notify}"\n')
    with open(os.path.join(daemon.cfg, "init.lua"), "w") as f:
        f.write("quarn.on('bench.burst', function(e) quarn.notify('event ' .. e.data.i) end)\n")
    daemon.start()
    daemon.wait_for_socket()
    time.sleep(0.5)

    pinger, pf = connect(daemon.sock_path)

    def ping_ms():
        t0 = time.monotonic()
        pf.write(b'{"id":"p","method":"ping"}\n')
        pf.flush()
        pf.readline()
        return (time.monotonic() - t0) * 1000

    idle_pings = []
    for _ in range(300):
        idle_pings.append(ping_ms())
        time.sleep(0.01)
    idle_threads = status_field(daemon.pid, "Threads")
    idle_rss = rss_kib(daemon.pid)

    emitter, ef = connect(daemon.sock_path)
    for i in range(burst):
        ef.write((json.dumps({"id": str(i), "method": "emit",
                              "params": {"event": "bench.burst", "data": {"i": i}}}) + "\n").encode())
    ef.flush()

    pings, max_threads, max_children, peak_rss = [], 0, 0, 0
    end = time.monotonic() + watch
    next_sample = 0.0
    while time.monotonic() < end:
        pings.append(ping_ms())
        now = time.monotonic()
        if now >= next_sample:
            max_threads = max(max_threads, status_field(daemon.pid, "Threads"))
            max_children = max(max_children, children_of(daemon.pid))
            peak_rss = max(peak_rss, rss_kib(daemon.pid))
            next_sample = now + 0.1
        time.sleep(0.01)

    print(f"notify storm of {burst} events, notify program sleeping 5 s, watched {watch:.0f} s")
    print(f"  baseline (idle): threads {idle_threads}, ping p50 {percentile(idle_pings, 0.5):.2f} ms, "
          f"p99 {percentile(idle_pings, 0.99):.2f} ms, RSS {idle_rss // 1024} MiB")
    print(f"  storm:           threads max {max_threads}, children max {max_children}, "
          f"ping p50 {percentile(pings, 0.5):.2f} ms, p99 {percentile(pings, 0.99):.2f} ms, "
          f"max {max(pings):.1f} ms, RSS peak {peak_rss // 1024} MiB")
    print("  targets: threads <= 48, children <= 32, ping p99 < 50 ms")
