#!/usr/bin/env bash
# Fails when the work tree holds anything beyond the build directories the
# presets write (build/): a file a test or a script left behind, ignored or
# not, and a tracked file one changed or removed. Names every stray path.
# Run on a clean checkout: what was there before counts too.
# Usage: scripts/check-clean-tree.sh [what ran before]
set -euo pipefail
cd "$(dirname "$0")/.."

# Every preset's binaryDir is build/<preset>; package-check builds in build/ too.
allowed=('!! build/')

stray=()
while IFS= read -r line; do
  keep=1
  for a in "${allowed[@]}"; do
    if [[ $line == "$a" ]]; then keep=0; fi
  done
  if ((keep)); then stray+=("$line"); fi
done < <(git status --porcelain --ignored)
if ((${#stray[@]} == 0)); then
  exit 0
fi

echo "check-clean-tree: the work tree is not clean${1:+ after $1}:" >&2
for line in "${stray[@]}"; do
  echo "  $line" >&2
  # A directory git shows as one entry: name what is in it.
  path=${line:3}
  if [[ $path == */ && -d $path ]]; then
    find "$path" -type f -o -type l | sort | head -n 50 | sed 's/^/      /' >&2
  fi
done
exit 1
