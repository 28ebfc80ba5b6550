#!/usr/bin/python3
"""Times the client on a large reply: 1000 events of 100 KB each are put in a
real quarnd's history (its budget raised to hold them all), then `quarn events
--since` reads the replay (about 100 MB in one reply line) and prints every
event. Reports the seconds from start until the last replayed event is
printed, over a few rounds.

Usage: bench/large_reply.py BUILD_DIR [ROUNDS]
"""
import json, os, shutil, socket, subprocess, sys, tempfile, time

build = sys.argv[1]
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
COUNT = int(os.environ.get("QUARN_BENCH_EVENTS", "1000"))
root = tempfile.mkdtemp(prefix="qlr")
try:
    cfg, run = os.path.join(root, "cfg", "quarn"), os.path.join(root, "run")
    os.makedirs(cfg); os.makedirs(os.path.join(root, "home")); os.makedirs(run, mode=0o700)
    with open(os.path.join(cfg, "quarnd.toml"), "w") as f:
        f.write('[daemon]\nlog_level = "warn"\n[modules]\nbuiltin = false\n')
        for a in ["udev", "power", "network", "bluetooth", "systemd", "hyprland", "podman", "git", "filesystem"]:
            f.write(f"[adapters.{a}]\nenabled = false\n")
    # The history keeps 64 MiB of events; this run needs room for all of them.
    env = dict(os.environ, HOME=os.path.join(root, "home"), XDG_CONFIG_HOME=os.path.join(root, "cfg"),
               XDG_RUNTIME_DIR=run, NO_COLOR="1", TZ="UTC", QUARND_TEST_HISTORY_BYTES=str(256 << 20))
    daemon = subprocess.Popen([os.path.join(build, "daemon", "quarnd")], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sock_path = os.path.join(run, "quarn", "quarnd.sock")
    for _ in range(200):
        if os.path.exists(sock_path):
            break
        time.sleep(0.05)
    s = socket.socket(socket.AF_UNIX)
    s.connect(sock_path)
    blob = "x" * (100 * 1024)
    f = s.makefile("rwb")
    for i in range(COUNT):
        req = {"id": str(i), "method": "emit", "params": {"event": "bench.big", "data": {"i": i, "blob": blob}}}
        f.write((json.dumps(req) + "\n").encode())
        f.flush()
        f.readline()
    times = []
    for _ in range(rounds):
        t0 = time.monotonic()
        client = subprocess.Popen([os.path.join(build, "cli", "quarn"), "events", "--since", "3600", "--json",
                                   "bench.big"], env=env, stdout=subprocess.PIPE, stderr=None)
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
    daemon.terminate(); daemon.wait()
finally:
    shutil.rmtree(root, ignore_errors=True)
