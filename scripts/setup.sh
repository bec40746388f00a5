#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
# Usage: scripts/setup.sh [--fuzz|--lint]   (--fuzz adds clang and its runtimes,
# --lint clang and clang-format for the format and thread-safety checks)
set -euo pipefail

packages=(build-essential cmake ninja-build pkg-config libssl-dev openssl
          libgtest-dev libgmock-dev libbenchmark-dev binutils
          python3-numpy python3-pytest python3-pip python3-venv python3-setuptools python3-wheel
          nlohmann-json3-dev libcli11-dev)
case "${1:-}" in
  --fuzz) packages+=(clang libclang-rt-dev) ;;
  --lint) packages+=(clang clang-format) ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
