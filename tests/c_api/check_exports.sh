#!/usr/bin/env bash
# Compares the dynamic symbol table of the library with the export list that
# the build derives from the KESTREL_EXPORT declarations of the headers.
# usage: check_exports.sh <libobfuscate.so> <exports.txt>
set -euo pipefail
lib="$1"; shift
lists=$(cat /dev/null "$@" | sed -e 's/#.*//' -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//')
expected_c=$(grep -v -e '^$' -e '^c++ ' <<< "$lists" | sort -u || true)
cxx_globs=$(grep '^c++ ' <<< "$lists" | sed 's/^c++ //' || true)

actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort -u)
actual_c=""
actual_cxx=""
for s in $actual; do
  if [[ "$s" == _Z* ]]; then actual_cxx+="$(echo "$s" | c++filt)"$'\n'; else actual_c+="$s"$'\n'; fi
done
actual_c=$(printf '%s' "$actual_c" | grep -v '^$' | sort -u || true)

status=0
missing=$(comm -23 <(echo "$expected_c") <(echo "$actual_c") | grep -v '^$' || true)
extra=$(comm -13 <(echo "$expected_c") <(echo "$actual_c") | grep -v '^$' || true)
if [[ -n "$missing" ]]; then echo "listed but not exported:"; echo "$missing"; status=1; fi
if [[ -n "$extra" ]]; then echo "exported but not listed:"; echo "$extra"; status=1; fi
while IFS= read -r sym; do
  [[ -z "$sym" ]] && continue
  ok=0
  while IFS= read -r glob; do
    [[ -z "$glob" ]] && continue
    # shellcheck disable=SC2053
    if [[ "$sym" == $glob ]]; then ok=1; break; fi
  done <<< "$cxx_globs"
  if ((ok == 0)); then echo "exported C++ symbol not listed: $sym"; status=1; fi
done <<< "$actual_cxx"
# A pattern that matches nothing means the version script dropped a family.
while IFS= read -r glob; do
  [[ -z "$glob" ]] && continue
  hit=0
  while IFS= read -r sym; do
    # shellcheck disable=SC2053
    if [[ -n "$sym" && "$sym" == $glob ]]; then hit=1; break; fi
  done <<< "$actual_cxx"
  if ((hit == 0)); then echo "listed C++ pattern matches no exported symbol: $glob"; status=1; fi
done <<< "$cxx_globs"
exit $status
