#!/usr/bin/python3
"""Idle wake-ups of a real quarnd that polls git repositories where nothing
changes: REPOS clean repositories (default 20), each a root of its own, and
only the git adapter enabled. After a settling time (default 10 s: the first
checks, and the watches of the repositories set up), each thread's voluntary
context switches are read from /proc/PID/task/*/status, and again SECONDS
later (default 20). Printed: the wake-ups per second of each thread (by
name; the workers' threads one line each), and of the whole daemon, with
the repository checks made in the window (git status runs, counted by a git
on PATH that logs and runs the real one): with nothing changing, those are
the slow full pass's turns, one repository every 300 s / REPOS. The window
is sampled every 0.25 s, and the wake-ups of the samples that are a second
or more from any check are given apart ("between checks"): what the poll
costs while no repository is due.

Usage: bench/git_idle_wakeups.py BUILD_DIR [SECONDS] [REPOS] [SETTLE]
"""
import os, shutil, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_support import Daemon

build = os.path.abspath(sys.argv[1])
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
repos = int(sys.argv[3]) if len(sys.argv) > 3 else 20
settle = float(sys.argv[4]) if len(sys.argv) > 4 else 10.0


def git(*args):
    subprocess.run(["git", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def threads(pid):
    """tid -> (name, voluntary context switches) of every thread alive now."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                fields = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
            out[tid] = (fields["Name"], int(fields["voluntary_ctxt_switches"]))
        except (OSError, KeyError, ValueError):
            pass
    return out


with Daemon(build, "qgi") as daemon:
    roots = []
    for i in range(repos):
        repo = os.path.join(daemon.home, "src", f"repo{i:02}")
        git("init", "-q", repo)
        with open(os.path.join(repo, "README"), "w") as f:
            f.write(f"repository {i}\n")
        git("-C", repo, "add", "README")
        git("-C", repo, "-c", "user.name=b", "-c", "user.email=b@b", "commit", "-q", "-m", "first")
        roots.append(repo)
    # A git that notes each status run before running the real one.
    real_git = shutil.which("git")
    bindir = os.path.join(daemon.root, "bin")
    os.makedirs(bindir)
    calls = os.path.join(daemon.root, "git-calls")
    with open(os.path.join(bindir, "git"), "w") as f:
        f.write(f'#!/bin/sh\ncase " $* " in *" status "*) echo x >> "{calls}" ;; esac\nexec "{real_git}" "$@"\n')
    os.chmod(os.path.join(bindir, "git"), 0o755)
    daemon.env["PATH"] = bindir + ":" + daemon.env.get("PATH", "/usr/bin:/bin")

    def checks():
        try:
            with open(calls) as f:
                return sum(1 for _ in f)
        except OSError:
            return 0

    listed = ", ".join(f'"{r}"' for r in roots)
    daemon.write_config(enabled=("git",), adapter_lines={"git": f"roots = [{listed}]\n"})
    daemon.start()
    daemon.wait_for_socket()
    time.sleep(settle)
    samples = [(time.monotonic(), checks(), threads(daemon.pid))]
    while samples[-1][0] - samples[0][0] < seconds:
        time.sleep(0.25)
        samples.append((time.monotonic(), checks(), threads(daemon.pid)))
    (t0, c0, before), (t1, c1, after) = samples[0], samples[-1]
    window = t1 - t0
    # Samples whose neighbours within a second saw no check.
    quiet_s, quiet_wakeups = 0.0, {}
    for i in range(1, len(samples)):
        near = [c for t, c, _ in samples if abs(t - samples[i][0]) <= 1.0 or abs(t - samples[i - 1][0]) <= 1.0]
        if max(near) != min(near):
            continue
        quiet_s += samples[i][0] - samples[i - 1][0]
        for tid, (name, n) in samples[i][2].items():
            quiet_wakeups[tid] = quiet_wakeups.get(tid, 0) + n - samples[i - 1][2].get(tid, (name, n))[1]
    total = 0.0
    rows = []
    for tid, (name, switches) in after.items():
        rate = (switches - before.get(tid, (name, 0))[1]) / window
        total += rate
        rows.append((name, int(tid), rate))
    for name, tid, rate in sorted(rows, key=lambda r: (r[0], r[1])):
        between = quiet_wakeups.get(str(tid), 0) / quiet_s if quiet_s else float("nan")
        print(f"thread={name} tid={tid} wakeups_per_s={rate:.2f} between_checks_per_s={between:.2f}")
    workers = [r for r in rows if r[0] == "quarnd-worker" or r[1] == daemon.pid]
    woken = sum(1 for r in workers if r[2] > 0)
    print(f"repos={repos} window_s={window:.1f} threads={len(rows)} checks_in_window={c1 - c0} "
          f"worker_threads_woken={woken}/{len(workers)} total_wakeups_per_s={total:.2f}")
    quiet_total = sum(quiet_wakeups.values()) / quiet_s if quiet_s else float("nan")
    quiet_woken = sum(1 for r in workers if quiet_wakeups.get(str(r[1]), 0) > 0)
    print(f"between_checks_s={quiet_s:.1f} worker_threads_woken_between_checks={quiet_woken}/{len(workers)} "
          f"wakeups_between_checks_per_s={quiet_total:.2f}")
