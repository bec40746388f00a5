#!/usr/bin/env bash
# Builds the library and runs the example host on built-in defaults.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target demo_host
./build/default/examples/demo/demo_host "$@"
