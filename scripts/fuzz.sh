#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz: clang, address, undefined) and
# runs each for a bounded time on a copy of its seed corpus.
# Usage: scripts/fuzz.sh [seconds]   (default 60 per target)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [seconds]" >&2
  exit 2
fi

scripts/setup.sh --fuzz

targets=()
for f in fuzz/*/CMakeLists.txt; do
  [[ -e "$f" ]] || continue
  targets+=("$(basename "$(dirname "$f")")")
done
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets"
  exit 0
fi

cmake --preset fuzz >/dev/null
# Only the fuzz targets: the rest of the tree is built and tested elsewhere.
cmake --build --preset fuzz --target "${targets[@]}"

work="$(mktemp -d)"
failed=()
for t in "${targets[@]}"; do
  bin="build/fuzz/fuzz/$t/$t"
  mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
  if [[ -d "fuzz/$t/corpus" ]]; then
    cp -R "fuzz/$t/corpus/." "$work/$t/corpus/"
  fi
  echo "== $t: ${seconds}s"
  if "$bin" -max_total_time="$seconds" -detect_leaks=1 -print_final_stats=1 \
       -artifact_prefix="$work/$t/artifacts/" "$work/$t/corpus" >"$work/$t/log" 2>&1; then
    grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|Done)" "$work/$t/log" || true
  else
    failed+=("$t")
    tail -n 60 "$work/$t/log"
    echo "== $t FAILED; log and reproducers in $work/$t"
  fi
done

if ((${#failed[@]} > 0)); then
  echo "fuzz targets failed: ${failed[*]}"
  exit 1
fi
rm -rf "$work"
echo "all fuzz targets ran clean: ${targets[*]}"
