#!/usr/bin/env bash
# Runs fuzz targets for a bounded time each, every one on a scratch corpus
# (under the build directory) seeded from fuzz/corpus/<name>; the seed
# corpus in the repository is only read. Fails when any target finds a
# crash, a leak, undefined behaviour, a timeout or a broken invariant; the
# input that did it is left in <build>/fuzz-run/artifacts/<name>/.
#
#   fuzz/run.sh BUILD_DIR SECONDS [NAME...]      (all targets without names)
#
# FUZZ_JOBS (default 1) targets run at once, one process each. FUZZ_RUNS,
# when set, also ends each target after that many executions.
set -uo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS [NAME...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=(request config glob normalizer lua_convert rtnetlink dbus_json udev podman git compositor); fi
jobs=${FUZZ_JOBS:-1}

# Longest input per target: documents and JSON values of 2 KiB, request
# streams of 1 KiB (room for every nesting limit), a handful of raw events;
# glob pairs short, since the comparison with the rules costs
# |pattern| x |name|.
max_len_of() {
  case $1 in
    glob) echo 256 ;;
    normalizer) echo 512 ;;
    request) echo 1024 ;;
    *) echo 2048 ;;
  esac
}

run_dir=$build/fuzz-run
mkdir -p "$run_dir/logs" "$run_dir/status"

run_one() {
  local name=$1
  local bin=$build/fuzz/fuzz_$name
  local corpus=$run_dir/corpus/$name
  local artifacts=$run_dir/artifacts/$name
  mkdir -p "$corpus" "$artifacts"
  cp -f "$here/corpus/$name"/* "$corpus/"
  # A smaller quarantine and no malloc fill keep small inputs fast (the
  # defaults cost more than the code under test); so does keeping freed
  # memory instead of handing it back to the kernel, whose TLB flushes on
  # every core cost most of a run on a busy machine.
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:max_malloc_fill_size=0:quarantine_size_mb=32:malloc_context_size=10:allocator_release_to_os_interval_ms=-1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$bin" -max_total_time="$seconds" -max_len="$(max_len_of "$name")" -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 ${FUZZ_RUNS:+-runs=$FUZZ_RUNS} -artifact_prefix="$artifacts/" "$corpus" >"$run_dir/logs/$name.log" 2>&1
  echo $? >"$run_dir/status/$name"
}

for name in "${targets[@]}"; do
  if [ ! -x "$build/fuzz/fuzz_$name" ]; then
    echo "no fuzz target $name in $build/fuzz" >&2
    exit 2
  fi
done

echo "fuzzing ${targets[*]} for ${seconds}s each, $jobs at a time"
for name in "${targets[@]}"; do
  rm -f "$run_dir/status/$name"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run_one "$name" &
done
wait

failed=0
for name in "${targets[@]}"; do
  status=$(cat "$run_dir/status/$name" 2>/dev/null || echo "?")
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$run_dir/logs/$name.log" | awk '{print $2}')
  if [ "$status" = 0 ]; then
    echo "ok      $name: ${runs:-?} runs"
  else
    failed=1
    echo "FAILED  $name (exit $status); log: $run_dir/logs/$name.log"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|invariant broken|.*runtime error)' "$run_dir/logs/$name.log" | head -5
    ls "$run_dir/artifacts/$name/" 2>/dev/null | head -5 | sed "s|^|        artifact: $run_dir/artifacts/$name/|"
  fi
done
exit $failed
