#!/usr/bin/python3
"""The file watch idle and at one change, with 1 and with many roots: a real
quarnd with the filesystem adapter alone watches ROOTS directories (each with
a few subdirectories); for IDLE seconds nothing changes and the wake-ups of
its watch thread ("quarnd-files", voluntary context switches in
/proc/PID/task/TID/status) are counted; then CHANGES files are written, one
at a time 20 ms apart, in the first root, and the thread's CPU time (the
time on a CPU in /proc/PID/task/TID/schedstat) per change is printed.

Usage: bench/fs_idle.py BUILD_DIR [MANY_ROOTS] [IDLE] [CHANGES]
"""
import os, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_support import Daemon

build = sys.argv[1]
many = int(sys.argv[2]) if len(sys.argv) > 2 else 500
idle = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
changes = int(sys.argv[4]) if len(sys.argv) > 4 else 300
if os.environ.get("QUARN_BENCH_QUICK"):
    idle, changes = 2.0, 50
if not os.access(os.path.join(build, "daemon", "quarnd"), os.X_OK):
    print(f"fs_idle: {build}/daemon/quarnd not built (make build), skipped")
    sys.exit(0)


def watch_thread(pid):
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                if f.read().strip() == "quarnd-files":
                    return tid
        except OSError:
            pass
    return None


def wakeups(pid, tid):
    with open(f"/proc/{pid}/task/{tid}/status") as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid, tid):
    # The first field of schedstat: nanoseconds spent on a CPU.
    with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
        return int(f.read().split()[0]) / 1e9


def run(roots):
    with Daemon(build, "quarn-fs-idle-") as d:
        paths = []
        for i in range(roots):
            root = os.path.join(d.home, "code", f"p{i:04d}")
            for sub in ("src/a", "src/b", "docs"):
                os.makedirs(os.path.join(root, sub))
            paths.append(root)
        listed = ", ".join(f'"{p}"' for p in paths)
        d.write_config(enabled=("filesystem",), adapter_lines={"filesystem": f"roots = [{listed}]\n"})
        # A mount namespace of its own (where allowed) keeps out the mount
        # table changes of other programs, which wake the watch.
        d.start(("unshare", "-m", "--propagation", "private", "--") if os.geteuid() == 0 else ())
        d.wait_for_socket()
        tid = None
        for _ in range(200):
            tid = watch_thread(d.pid)
            if tid:
                break
            time.sleep(0.05)
        if not tid:
            print(f"{roots} roots: the watch thread did not start")
            return None
        time.sleep(2.0)  # the walk of every root is done
        before = wakeups(d.pid, tid)
        time.sleep(idle)
        woke = (wakeups(d.pid, tid) - before) / idle
        target = os.path.join(paths[0], "src", "a")
        cpu = cpu_seconds(d.pid, tid)
        for i in range(changes):
            with open(os.path.join(target, f"f{i}.txt"), "w") as f:
                f.write("x")
            time.sleep(0.02)
        time.sleep(0.5)
        per_change = (cpu_seconds(d.pid, tid) - cpu) / changes
        print(f"{roots} roots: {woke:.2f} wake-ups/s idle over {idle:.0f} s; "
              f"{per_change * 1e6:.0f} us CPU per change ({changes} changes)", flush=True)
        return per_change


one = run(1)
lots = run(many)
if one and lots:
    print(f"fs_idle: one change with {many} roots costs {lots / one:.2f}x one root's")
