#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
# CI runs this as root on a clean machine; a developer without root gets told what to install.
set -euo pipefail

packages=(
  cmake ninja-build g++ make git pkg-config lld
  nlohmann-json3-dev libtomlplusplus-dev libsqlite3-dev libsodium-dev
  libgnutls28-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev
  libexpected-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup: run as root or install: ${missing[*]}" >&2; exit 1; }
  sudo=sudo
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q >&2 || true
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
