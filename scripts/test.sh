#!/usr/bin/env bash
# Builds the default preset and runs the whole test suite.
# Usage: scripts/test.sh [preset]   (default, debug, asan or tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"

scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"
