#!/usr/bin/env bash
# Runs every benchmark binary of a build directory. bench_load (the daemon
# beside its baselines, a minute or two) runs after the other binaries have
# finished; QUARN_BENCH_QUICK=1 makes it a smoke run of a few seconds.
set -euo pipefail
BUILD_DIR=${1:-build}
for b in "$BUILD_DIR"/bench/bench_*; do
  [ -x "$b" ] || continue
  [ "$(basename "$b")" = bench_load ] && continue
  echo "== $(basename "$b")"
  "$b"
done
if command -v hyperfine >/dev/null; then
  echo "== cli_startup.sh"
  bash "$(dirname "$0")/cli_startup.sh" "$BUILD_DIR"
fi
echo "== large_emits.py"
/usr/bin/python3 "$(dirname "$0")/large_emits.py" "$BUILD_DIR"
echo "== large_reply.py"
/usr/bin/python3 "$(dirname "$0")/large_reply.py" "$BUILD_DIR"
echo "== fs_churn.py"
/usr/bin/python3 "$(dirname "$0")/fs_churn.py" "$BUILD_DIR" 1 1000
echo "== git_idle_wakeups.py"
/usr/bin/python3 "$(dirname "$0")/git_idle_wakeups.py" "$BUILD_DIR"
echo "== dbus_restarts.py"
/usr/bin/python3 "$(dirname "$0")/dbus_restarts.py" "$BUILD_DIR" 1 200 4
echo "== storm.sh"
sh "$(dirname "$0")/storm.sh" "$BUILD_DIR"
echo "== bench_load"
"$BUILD_DIR"/bench/bench_load
