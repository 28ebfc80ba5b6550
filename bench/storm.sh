#!/bin/sh
# A handler feedback loop ("x.*" emits "x.a" and "x.b") run for DURATION
# seconds against a real quarnd: prints the daemon's peak RSS, the slowest
# ping seen, and whether a reload with a fixed init.lua ends the storm.
# Usage: bench/storm.sh BUILD_DIR [DURATION]
set -eu
build=${1:?build directory}
duration=${2:-30}
root=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$root"' EXIT
mkdir -p "$root/cfg/quarn" "$root/home" "$root/run"
chmod 700 "$root/run"
export HOME="$root/home" XDG_CONFIG_HOME="$root/cfg" XDG_RUNTIME_DIR="$root/run"
printf '[daemon]\nlog_level = "warn"\n[modules]\nbuiltin = false\n' >"$root/cfg/quarn/quarnd.toml"
for a in udev power network bluetooth systemd hyprland podman git filesystem; do
  printf '[adapters.%s]\nenabled = false\n' "$a" >>"$root/cfg/quarn/quarnd.toml"
done
cat >"$root/cfg/quarn/init.lua" <<'LUA'
quarn.on('x.*', function() quarn.emit('x.a', {}) quarn.emit('x.b', {}) end)
LUA
"$build/daemon/quarnd" >"$root/log" 2>&1 &
pid=$!
sleep 1
"$build/cli/quarn" emit x.go >/dev/null
peak=0
worst=0
end=$(( $(date +%s) + duration ))
while [ "$(date +%s)" -lt "$end" ]; do
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
  [ "$rss" -gt "$peak" ] && peak=$rss
  t0=$(date +%s%N)
  "$build/cli/quarn" ping >/dev/null
  ms=$(( ($(date +%s%N) - t0) / 1000000 ))
  [ "$ms" -gt "$worst" ] && worst=$ms
  sleep 0.5
done
: >"$root/cfg/quarn/init.lua"
"$build/cli/quarn" reload >/dev/null
sleep 2
echo "storm ${duration}s: peak RSS $((peak / 1024)) MiB, slowest ping ${worst} ms (client start included)"
echo "drop warnings logged: $(grep -c 'lua runtime is behind' "$root/log")"
echo "RSS after reload and drain: $(( $(awk '/VmRSS/ {print $2}' "/proc/$pid/status") / 1024 )) MiB"
