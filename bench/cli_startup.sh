#!/usr/bin/env bash
# Wall time of `quarn ping` and `quarn state` beside a trivial process start
# (`true`), measured side by side with hyperfine. Target: within 2 ms of true.
#
#   bench/cli_startup.sh [BUILD_DIR]
#
# By default the build's quarnd is started in a temporary home (adapters
# off) and stopped afterwards. QUARN_BENCH_SOCKET_DIR=<dir> uses a daemon
# already serving <dir>/quarn/quarnd.sock; QUARN_BENCH_FAKE=1 uses a small
# scripted stand-in instead of quarnd.
set -euo pipefail
BUILD_DIR=${1:-build}
QUARN="$(realpath "$BUILD_DIR/cli/quarn")"
command -v hyperfine >/dev/null || { echo "hyperfine not installed" >&2; exit 1; }

cleanup() {
  [ -n "${FAKE_PID:-}" ] && kill "$FAKE_PID" 2>/dev/null && wait "$FAKE_PID" 2>/dev/null || true
  [ -n "${DAEMON_PID:-}" ] && kill -TERM "$DAEMON_PID" 2>/dev/null && wait "$DAEMON_PID" 2>/dev/null || true
  [ -n "${TMP:-}" ] && rm -rf "$TMP"
}
trap cleanup EXIT

if [ -n "${QUARN_BENCH_SOCKET_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="$QUARN_BENCH_SOCKET_DIR"
  echo "using the daemon at $XDG_RUNTIME_DIR/quarn/quarnd.sock"
elif [ -z "${QUARN_BENCH_FAKE:-}" ] && [ -x "$BUILD_DIR/daemon/quarnd" ]; then
  TMP=$(mktemp -d /tmp/qb.XXXXXX)
  mkdir -p "$TMP/run" "$TMP/cfg/quarn" "$TMP/home"
  chmod 700 "$TMP/run"
  {
    printf '[daemon]\nlog_level = "warn"\n[modules]\nbuiltin = false\n'
    printf '[lua]\nentry_point = "%s"\nmodule_path = "%s"\n' "$TMP/cfg/quarn/init.lua" "$TMP/cfg/quarn/modules"
    for a in hyprland udev power network bluetooth filesystem systemd podman git; do
      printf '[adapters.%s]\nenabled = false\n' "$a"
    done
  } > "$TMP/cfg/quarn/quarnd.toml"
  export XDG_RUNTIME_DIR="$TMP/run" XDG_CONFIG_HOME="$TMP/cfg" HOME="$TMP/home"
  "$BUILD_DIR/daemon/quarnd" >"$TMP/quarnd.log" 2>&1 &
  DAEMON_PID=$!
  for _ in $(seq 200); do [ -S "$TMP/run/quarn/quarnd.sock" ] && break; sleep 0.05; done
  echo "using quarnd (pid $DAEMON_PID) at $TMP/run/quarn/quarnd.sock"
else
  TMP=$(mktemp -d /tmp/qb.XXXXXX)
  mkdir -p "$TMP/quarn"
  export XDG_RUNTIME_DIR="$TMP"
  /usr/bin/python3 - "$TMP/quarn/quarnd.sock" <<'PY' &
import json, os, socket, sys
path = sys.argv[1]
state = {"active_window": None, "devices": [], "modules": [], "profile": {"active": "default", "history": [], "profiles": []},
         "power": {"ac_connected": True, "battery_percent": 80}, "network": {"online": True}, "workflows": []}
srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
srv.bind(path)
srv.listen(64)
while True:
    conn, _ = srv.accept()
    with conn:
        buf = b""
        while b"\n" not in buf:
            chunk = conn.recv(4096)
            if not chunk:
                break
            buf += chunk
        req = json.loads(buf.split(b"\n")[0] or b"{}")
        result = {"ok": True} if req.get("method") == "ping" else state
        conn.sendall((json.dumps({"id": req.get("id", "?"), "result": result}, separators=(",", ":")) + "\n").encode())
PY
  FAKE_PID=$!
  for _ in $(seq 100); do [ -S "$TMP/quarn/quarnd.sock" ] && break; sleep 0.05; done
  echo "using a scripted stand-in daemon at $TMP/quarn/quarnd.sock"
fi

"$QUARN" ping >/dev/null
hyperfine -N --warmup 50 --runs 500 \
  -n true true \
  -n "quarn ping" "$QUARN ping" \
  -n "quarn state" "$QUARN state" \
  --export-markdown "${BENCH_MARKDOWN:-/dev/null}"
