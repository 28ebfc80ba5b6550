#!/usr/bin/python3
"""Many seeds of the file watch's churn test: for each seed, random directory
operations (make, remove, rename within the tree, out and back, into the
other root, a root removed and made again or moved away and back, names
handed on, swaps through a spare name, a tree moved in with parts moved out
at once, a link root pointed elsewhere, file systems mounted, replaced at
one point, and mounted where a directory was just moved, where a private
mount namespace can be made) are made while a
real quarnd is held with SIGSTOP, and again on a fresh tree while it runs;
the test checks that its inotify watches are exactly the directories under
the roots and that a file moved into each directory is told once, under the
first root that reaches it. The seeds run in batches, each batch one run of
the test with a daemon of its own; a failed seed replays alone with
QUARN_FS_CHURN_SEEDS=<seed> (QUARN_FS_CHURN_MODE=held or running for one of
the two; QUARN_TEST_QUARND=<copy of quarnd> runs another daemon binary). With
QUARN_FS_CHURN_KEEP=<dir>, the whole output of each batch with a failure
(each failed seed's operations with their times, the directories watched
in excess or not watched, the daemon's log) is kept in that directory; so
is what a batch that runs longer than QUARN_FS_CHURN_TIMEOUT seconds (1800)
printed before it was killed, and the next batches still run.

Prints the seeds run, the seeds that failed, and the time taken.

Usage: bench/fs_churn.py BUILD_DIR [FIRST_SEED] [LAST_SEED] [BATCH]
"""
import os, re, subprocess, sys, time

build = sys.argv[1]
first = int(sys.argv[2]) if len(sys.argv) > 2 else 1
last = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
batch = int(sys.argv[4]) if len(sys.argv) > 4 else 100
limit = int(os.environ.get("QUARN_FS_CHURN_TIMEOUT", "1800"))  # seconds per batch
if os.environ.get("QUARN_BENCH_QUICK"):
    last = min(last, first + 19)

binary = os.path.join(build, "tests", "integration_tests")
if not os.access(binary, os.X_OK):
    print(f"fs_churn: {binary} not built (make build), skipped")
    sys.exit(0)
run, failed = 0, []
start = time.monotonic()
for lo in range(first, last + 1, batch):
    hi = min(last, lo + batch - 1)
    env = dict(os.environ, QUARN_FS_CHURN_SEEDS=f"{lo}-{hi}")
    env.setdefault("QUARN_FS_CHURN_MODE", "both")
    try:
        proc = subprocess.run(
            [binary, "--gtest_filter=FilesystemDaemon.SeededChurnWhileHeldLeavesEveryDirectoryWatched"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace", timeout=limit)
        output, status = proc.stdout, f"exit {proc.returncode}"
    except subprocess.TimeoutExpired as e:
        # A batch that hangs is killed; what it printed so far is kept and the
        # next batches run.
        output = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        status = f"timed out after {limit} s"
    m = re.search(r"^churn: (\d+) seeds, (\d+) failed:(.*)$", output, re.M)
    keep = os.environ.get("QUARN_FS_CHURN_KEEP")
    if keep and (not m or m.group(2) != "0"):
        os.makedirs(keep, exist_ok=True)
        with open(os.path.join(keep, f"seeds-{lo}-{hi}.txt"), "w") as out:
            out.write(output)
    if not m:
        # The run ended before its summary (a fatal failure or a hang): the whole batch counts as failed.
        print(f"seeds {lo}-{hi}: no summary ({status})", flush=True)
        run += hi - lo + 1
        failed += list(range(lo, hi + 1))
        continue
    run += int(m.group(1))
    failed += [int(s) for s in m.group(3).split()]
    print(f"seeds {lo}-{hi}: {m.group(2)} failed", flush=True)
elapsed = time.monotonic() - start
print(f"fs_churn: {run} seeds run, {len(failed)} failed{(': ' + ' '.join(map(str, failed))) if failed else ''}, "
      f"{elapsed:.1f} s ({1000 * elapsed / max(run, 1):.0f} ms per seed)")
sys.exit(1 if failed else 0)
