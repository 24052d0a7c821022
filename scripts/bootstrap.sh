#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks for building and testing the
# loader. Idempotent and quiet: it does nothing when everything is there.
#
#   scripts/bootstrap.sh        what `make test` and `make demo` need (gcc)
#   scripts/bootstrap.sh fuzz   that and clang with libFuzzer (`make fuzz`)
set -euo pipefail

packages=(cmake ninja-build g++ make libgtest-dev libgmock-dev libbenchmark-dev
          gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib python3
          libunicorn-dev pkg-config)
# The fuzz build: clang, and its runtime with libFuzzer, ASan and UBSan.
[ "${1:-}" = fuzz ] && packages+=(clang-14 libclang-rt-14-dev)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "bootstrap: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq >/dev/null
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
