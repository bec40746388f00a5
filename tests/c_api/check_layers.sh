#!/usr/bin/env bash
# Fails when a source under src/ includes a header of a layer above its own
# (or of the other branch). usage: check_layers.sh <repository root>
set -euo pipefail
cd "$1"
# rank and branch of each folder: service layers s<N>, pure layers p<N>; base is under both.
declare -A rank=(
  [base]=0
  [annexk]=s1 [sys]=s2 [log]=s3 [util]=s4 [tlv]=s5 [tls]=s6 [keymgmt]=s7 [devtools]=s8 [seedclient]=s9
  [random]=p1 [obfuscator]=p2 [dict]=p2
)
# public headers belong to the family they declare.
declare -A header_layer=(
  [status.h]=base [bytebuf.h]=base [export.h]=base
  [obfuscation.h]=obfuscator [dict.h]=dict [log.h]=log [util.h]=util [tlv.h]=tlv
  [tls.h]=tls [keymgmt.h]=keymgmt [devtools.h]=devtools [seedclient.h]=seedclient
)
allowed() {  # allowed <from-layer> <to-layer>
  local f=${rank[$1]} t=${rank[$2]}
  [[ $1 == "$2" || $t == 0 ]] && return 0
  [[ $f == 0 ]] && return 1
  [[ ${f:0:1} == "${t:0:1}" ]] || return 1
  # random's public header is obfuscation.h: the random layer may use it.
  ((${t:1} < ${f:1}))
}
status=0
while IFS= read -r file; do
  from=$(cut -d/ -f2 <<< "$file")
  [[ -n "${rank[$from]:-}" ]] || { echo "$file: folder $from has no layer"; status=1; continue; }
  while IFS= read -r inc; do
    case "$inc" in
      kestrel/*) to=${header_layer[${inc#kestrel/}]:-} ;;
      platform/annexk/*) to=annexk ;;
      platform/*) echo "$file: includes $inc (platform code is reached through its interface header)"; status=1; continue ;;
      */*) to=${inc%%/*} ;;
      *) continue ;;
    esac
    [[ -n "$to" && -n "${rank[$to]:-}" ]] || { echo "$file: includes $inc of no known layer"; status=1; continue; }
    # obfuscation.h also declares the random streams.
    if [[ $from == random && $inc == kestrel/obfuscation.h ]]; then continue; fi
    allowed "$from" "$to" || { echo "$file: includes $inc, a layer above or beside $from"; status=1; }
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find src -mindepth 2 -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
exit $status
