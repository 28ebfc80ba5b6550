#!/usr/bin/python3
"""What the git hooks add to a commit: COMMITS (default 200) empty commits
(`git commit --allow-empty -q -m ...`) in a fresh repository without hooks,
then as many with the hooks `quarn hooks install-git` writes, reporting to
a real quarnd through the build's quarn-emit. Per run: the wall time of one
`git commit` (median and 90th percentile) and the difference the hooks make;
then how many of the hooked commits quarnd was told of. The load average is
printed before and after: other work on the machine shows in the figures.

Goal: at most 10 ms added per commit.

Usage: bench/git_commit_cost.py BUILD_DIR [COMMITS]
"""
import json, os, statistics, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_support import Daemon, connect

build = os.path.abspath(sys.argv[1])
COMMITS = int(sys.argv[2]) if len(sys.argv) > 2 else 200


def commits(repo, env, count, tag):
    times = []
    for i in range(count):
        t0 = time.perf_counter()
        subprocess.run(["git", "commit", "--allow-empty", "-q", "-m", f"{tag} {i}"], cwd=repo, env=env, check=True)
        times.append(time.perf_counter() - t0)
    return times


def ms(values, q):
    values = sorted(values)
    return 1000 * (statistics.median(values) if q == 50 else values[min(len(values) - 1, int(len(values) * q / 100))])


with Daemon(build, "quarn-bench-git.") as d:
    d.write_config()
    d.start()
    d.wait_for_socket()
    env = dict(d.env, PATH=os.path.join(build, "cli") + ":" + os.environ["PATH"], GIT_AUTHOR_NAME="b",
               GIT_AUTHOR_EMAIL="b@example.org", GIT_COMMITTER_NAME="b", GIT_COMMITTER_EMAIL="b@example.org")
    repo = os.path.join(d.root, "repo")
    subprocess.run(["git", "init", "-q", repo], env=env, check=True)
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    commits(repo, env, 10, "warm")
    bare = commits(repo, env, COMMITS, "bare")
    subprocess.run([os.path.join(build, "cli", "quarn"), "hooks", "install-git"], cwd=repo, env=env,
                   stdout=subprocess.DEVNULL, check=True)
    commits(repo, env, 10, "warm hooked")
    hooked = commits(repo, env, COMMITS, "hooked")
    print(f"{'run':8} {'median':>8} {'p90':>8}   (ms per git commit, {COMMITS} commits)")
    print(f"{'no hooks':8} {ms(bare, 50):8.2f} {ms(bare, 90):8.2f}")
    print(f"{'hooks':8} {ms(hooked, 50):8.2f} {ms(hooked, 90):8.2f}")
    print(f"{'added':8} {ms(hooked, 50) - ms(bare, 50):8.2f} {ms(hooked, 90) - ms(bare, 90):8.2f}   (goal: at most 10 ms)")
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())
    time.sleep(2)
    s, f = connect(d.sock_path)
    f.write(b'{"id":"1","method":"events.replay","params":{"since_ms":3600000}}\n')
    f.flush()
    told = [e for e in json.loads(f.readline()).get("result", [])
            if e.get("event") == "quarn.git.commit.created" and e["data"].get("message", "").startswith("hooked ")]
    print(f"commits told: {len(told)} of {COMMITS}")
