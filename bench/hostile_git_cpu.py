#!/usr/bin/python3
"""The CPU a downloaded repository can make the git adapter spend: a real
quarnd polls one repository whose own configuration sets core.worktree to
WORKTREE (default "/") and status.showUntrackedFiles to "all". After a few
seconds' start, the daemon's CPU time and that of the children it reaped
(the git commands) are read from /proc/PID/stat, and again SECONDS later
(default 60); the difference is printed in seconds and as a share of one
core. WORKTREE "none" leaves the repository's configuration as git init
wrote it: the baseline of an ordinary empty repository.

Usage: bench/hostile_git_cpu.py BUILD_DIR [SECONDS] [WORKTREE]
"""
import os, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_support import Daemon

build = sys.argv[1]
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
worktree = sys.argv[3] if len(sys.argv) > 3 else "/"
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """utime + stime + cutime + cstime of PID, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    fields = stat[stat.rfind(")") + 2:].split()
    return sum(int(v) for v in fields[11:15]) / TICK


def git(*args):
    subprocess.run(["git", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


with Daemon(build, "qgc") as daemon:
    repo = os.path.join(daemon.home, "downloaded")
    git("init", "-q", repo)
    if worktree != "none":
        git("-C", repo, "config", "core.worktree", worktree)
        git("-C", repo, "config", "status.showUntrackedFiles", "all")
    daemon.write_config(enabled=("git",), adapter_lines={"git": f'roots = ["{repo}"]\n'})
    daemon.start()
    daemon.wait_for_socket()
    time.sleep(3)
    t0, c0 = time.monotonic(), cpu_seconds(daemon.pid)
    time.sleep(seconds)
    t1, c1 = time.monotonic(), cpu_seconds(daemon.pid)
    used = c1 - c0
    print(f"worktree={worktree} window_s={t1 - t0:.1f} cpu_s={used:.2f} core_share={100 * used / (t1 - t0):.1f}%")
