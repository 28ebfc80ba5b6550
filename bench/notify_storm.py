#!/usr/bin/python3
"""A handler that notifies on every event of a burst, against a notification
program that takes 5 s: a real quarnd gets BURST events (default 2000) at
once, then for WATCH seconds (default 15) this script samples the daemon's
threads and live children from /proc and times `ping` over one open
connection every 10 ms. The same pings timed on the idle daemon first are
the baseline printed beside the storm's figures.

Usage: bench/notify_storm.py BUILD_DIR [BURST] [WATCH]
"""
import json, os, shutil, socket, subprocess, sys, tempfile, time

build = sys.argv[1]
burst = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
watch = float(sys.argv[3]) if len(sys.argv) > 3 else 15.0


def threads_of(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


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


root = tempfile.mkdtemp(prefix="qns")
daemon = None
try:
    cfg, run = os.path.join(root, "cfg", "quarn"), os.path.join(root, "run")
    os.makedirs(cfg); os.makedirs(os.path.join(root, "home")); os.makedirs(run, mode=0o700)
    notify = os.path.join(root, "notify")
    with open(notify, "w") as f:
        f.write("#!/bin/sh\nexec sleep 5\n")
    os.chmod(notify, 0o755)
    with open(os.path.join(cfg, "quarnd.toml"), "w") as f:
        f.write(f'[daemon]\nlog_level = "warn"\n[modules]\nbuiltin = false\n'
                f'[notifications]\nnotify_send_path = "{notify}"\n')
        for a in ["udev", "power", "network", "bluetooth", "systemd", "hyprland", "podman", "git", "filesystem"]:
            f.write(f"[adapters.{a}]\nenabled = false\n")
    with open(os.path.join(cfg, "init.lua"), "w") as f:
        f.write("quarn.on('bench.burst', function(e) quarn.notify('event ' .. e.data.i) end)\n")
    env = dict(os.environ, HOME=os.path.join(root, "home"), XDG_CONFIG_HOME=os.path.join(root, "cfg"),
               XDG_RUNTIME_DIR=run, NO_COLOR="1", TZ="UTC")
    daemon = subprocess.Popen([os.path.join(build, "daemon", "quarnd")], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sock_path = os.path.join(run, "quarn", "quarnd.sock")
    for _ in range(400):
        if os.path.exists(sock_path):
            break
        time.sleep(0.05)
    time.sleep(0.5)

    pinger = socket.socket(socket.AF_UNIX)
    pinger.connect(sock_path)
    pf = pinger.makefile("rwb")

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
    idle_threads = threads_of(daemon.pid)
    idle_rss = rss_kib(daemon.pid)

    emitter = socket.socket(socket.AF_UNIX)
    emitter.connect(sock_path)
    ef = emitter.makefile("rwb")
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
            max_threads = max(max_threads, threads_of(daemon.pid))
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
finally:
    if daemon:
        daemon.terminate()
        daemon.wait()
    shutil.rmtree(root, ignore_errors=True)
