#!/usr/bin/env bash
# Installs the Debian packages the build and the test suite need. Idempotent:
# apt-get runs only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  libasio-dev libtomlplusplus-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libcli11-dev liblua5.4-dev libudev-dev libsystemd-dev libmnl-dev libjemalloc-dev
  dbus-daemon dbus-bin python3-dbusmock libnotify-bin iproute2 git socat
  util-linux hyperfine
  upower umockdev gir1.2-umockdev-1.0
  podman runc busybox-static
  clang-14 libclang-rt-14-dev llvm-14 zsh fish
)

missing=()
for p in "${PACKAGES[@]}"; do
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
