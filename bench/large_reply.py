#!/usr/bin/python3
"""Times the client on a large reply: 1000 events of 100 KB each are put in a
real quarnd's history (its budget raised to hold them all), then `quarn events
--since` reads the replay (about 100 MB in one reply line) and prints every
event. Reports the seconds from start until the last replayed event is
printed, over a few rounds.

Usage: bench/large_reply.py BUILD_DIR [ROUNDS]
"""
import json, os, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_support import Daemon, connect

build = sys.argv[1]
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
COUNT = int(os.environ.get("QUARN_BENCH_EVENTS", "1000"))
with Daemon(build, "qlr") as daemon:
    daemon.write_config()
    # The history keeps 64 MiB of events; this run needs room for all of them.
    daemon.env["QUARND_TEST_HISTORY_BYTES"] = str(256 << 20)
    daemon.start()
    daemon.wait_for_socket(10)
    s, f = connect(daemon.sock_path)
    blob = "x" * (100 * 1024)
    for i in range(COUNT):
        req = {"id": str(i), "method": "emit", "params": {"event": "bench.big", "data": {"i": i, "blob": blob}}}
        f.write((json.dumps(req) + "\n").encode())
        f.flush()
        f.readline()
    times = []
    for _ in range(rounds):
        t0 = time.monotonic()
        client = subprocess.Popen([os.path.join(build, "cli", "quarn"), "events", "--since", "3600", "--json",
                                   "bench.big"], env=daemon.env, stdout=subprocess.PIPE, stderr=None)
        seen = 0
        for line in client.stdout:
            if line.startswith(b"{"):
                seen += 1
            if seen == COUNT:
                break
        times.append(time.monotonic() - t0)
        client.kill(); client.wait()
    print(f"replay of {COUNT} x 100 KB through quarn events --since: " +
          ", ".join(f"{t:.2f} s" for t in times) + f" (median {sorted(times)[len(times) // 2]:.2f} s)")
