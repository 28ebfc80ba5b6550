#!/usr/bin/env bash
# Runs every benchmark binary of a build directory.
set -euo pipefail
BUILD_DIR=${1:-build}
for b in "$BUILD_DIR"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
if command -v hyperfine >/dev/null; then
  echo "== cli_startup.sh"
  bash "$(dirname "$0")/cli_startup.sh" "$BUILD_DIR"
fi
echo "== large_reply.py"
/usr/bin/python3 "$(dirname "$0")/large_reply.py" "$BUILD_DIR"
echo "== storm.sh"
sh "$(dirname "$0")/storm.sh" "$BUILD_DIR"
