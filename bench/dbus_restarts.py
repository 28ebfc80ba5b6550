#!/usr/bin/python3
"""Many seeds of the D-Bus adapters' restart test: for each seed, a random
sequence of BlueZ and user-manager restarts and kills, bus restarts,
controllers pulled and plugged in, devices paired, connected and removed,
and units started, stopped and failed (also while their service or bus is
away); then everything comes back and what the daemon told, and its state,
must equal what the services show. Batches of seeds run side by side, each
one run of the test; a failed seed replays alone with
QUARN_DBUS_RESTART_SEEDS=<seed>.

Prints the seeds run, those with differences or that did not get to the
comparison, and the time per seed.

Usage: bench/dbus_restarts.py BUILD_DIR [FIRST_SEED] [LAST_SEED] [PARALLEL]
"""
import os, re, subprocess, sys, time
from concurrent.futures import ThreadPoolExecutor

build = sys.argv[1]
first = int(sys.argv[2]) if len(sys.argv) > 2 else 1
last = int(sys.argv[3]) if len(sys.argv) > 3 else 200
parallel = int(sys.argv[4]) if len(sys.argv) > 4 else 4
if os.environ.get("QUARN_BENCH_QUICK"):
    last = min(last, first + 7)

binary = os.path.join(build, "tests", "integration_tests")
if not os.access(binary, os.X_OK):
    print(f"dbus_restarts: {binary} not built (make build), skipped")
    sys.exit(0)
seeds = list(range(first, last + 1))
batches = [seeds[i::parallel] for i in range(parallel)]


def run(batch):
    env = dict(os.environ, QUARN_DBUS_RESTART_SEEDS=",".join(map(str, batch)))
    proc = subprocess.run([binary, "--gtest_filter=DbusRestarts.SeededSequencesEndAsTheServicesShow"], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    done = {int(s): int(k) for s, k in re.findall(r"^seed (\d+): (\d+) differences", proc.stdout, re.M)}
    for s, k in sorted(done.items()):
        print(f"seed {s}: {k} differences", flush=True)
    return done


start = time.monotonic()
with ThreadPoolExecutor(parallel) as pool:
    results = {}
    for done in pool.map(run, [b for b in batches if b]):
        results.update(done)
elapsed = time.monotonic() - start
bad = sorted(s for s in seeds if results.get(s, 1) != 0)
print(f"dbus_restarts: {len(results)} of {len(seeds)} seeds compared, {len(bad)} with differences or not compared"
      f"{(': ' + ' '.join(map(str, bad))) if bad else ''}; {elapsed:.1f} s, "
      f"{1000 * elapsed * parallel / max(len(seeds), 1):.0f} ms per seed ({parallel} side by side)")
sys.exit(1 if bad else 0)
