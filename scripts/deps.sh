#!/usr/bin/env bash
# Installs the Debian packages of the sets named on the command line
# (`programs` when none is named). Idempotent: apt-get runs only when
# something is missing.
#   programs  building and running quarnd, quarn and quarn-emit (`make run`)
#   test      the test programs, the benchmarks and what the suite starts:
#             a private D-Bus, mocked services, network namespaces, the
#             shells of the hooks, podman (`make test`, `make bench`)
#   fuzz      the libFuzzer targets, built with clang (`make fuzz`)
# `test` and `fuzz` include `programs`.
set -euo pipefail

PROGRAMS=(
  build-essential cmake ninja-build pkg-config ccache git
  libasio-dev libtomlplusplus-dev nlohmann-json3-dev libcli11-dev
  liblua5.4-dev libudev-dev libsystemd-dev libmnl-dev libjemalloc-dev
  libnotify-bin
)
TEST=(
  libgtest-dev libgmock-dev libbenchmark-dev
  dbus-daemon dbus-bin python3-dbusmock iproute2 socat
  util-linux hyperfine
  upower umockdev gir1.2-umockdev-1.0
  podman runc busybox-static zsh fish
)
FUZZ=(clang-14 libclang-rt-14-dev llvm-14)

sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=(programs)
wanted=("${PROGRAMS[@]}")
for set in "${sets[@]}"; do
  case "$set" in
    programs) ;;
    test) wanted+=("${TEST[@]}") ;;
    fuzz) wanted+=("${FUZZ[@]}") ;;
    *) echo "deps.sh: unknown set '$set' (programs, test, fuzz)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
