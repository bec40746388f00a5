#!/usr/bin/env bash
# Fails when a source includes a header it may not reach:
#   src/       only layers below its own on its own branch, and base;
#   platform/  only platform/ itself: the components are written as outside
#              libraries and see nothing of the library, except that tresor
#              reaches it through its one interface header (below);
#   tools/     only the public headers, the floor (src/base), the tool's own
#              folder and what the tools share (tools/devpki, and a header at
#              the top of tools/, which no single tool owns).
# Each include is resolved to the file the compiler would find (the including
# file's folder for "...", then the repository root, src/, tools/ and
# include/), so neither spelling nor angle brackets can slip past.
# usage: check_layers.sh <repository root> "<service layers>" "<pure layers>"
#   The layer lists come from the build (cmake/kestrel.cmake), bottom first,
#   each starting at base; folders joined by + share a rank and stand side by
#   side.
set -euo pipefail
if (($# != 3)); then
  echo "usage: check_layers.sh <repository root> \"<service layers>\" \"<pure layers>\"" >&2
  exit 2
fi
cd "$1"

# rank and branch of each folder: service layers s<N>, pure layers p<N>; base is under both.
declare -A rank=([base]=0)
branch_ranks() { # branch_ranks <prefix> <layer list>
  local levels level folder i=0
  read -ra levels <<< "$2"
  if [[ ${levels[0]:-} != base ]]; then
    echo "layer list must start at base: $2" >&2
    exit 2
  fi
  for level in "${levels[@]:1}"; do
    ((++i))
    for folder in ${level//+/ }; do
      if [[ -n ${rank[$folder]:-} ]]; then
        echo "layer $folder is listed twice" >&2
        exit 2
      fi
      rank[$folder]=$1$i
    done
  done
}
branch_ranks s "$2"
branch_ranks p "$3"

# public headers belong to the family they declare.
declare -A header_layer=(
  [status.h]=base [bytebuf.h]=base [export.h]=base
  [obfuscation.h]=obfuscator [dict.h]=dict [log.h]=log [util.h]=util [tlv.h]=tlv
  [tls.h]=tls [keymgmt.h]=keymgmt [devtools.h]=devtools [seedclient.h]=seedclient
)

# The one include that crosses from platform/ into src/: the key-management
# component's interface is declared by the library, which calls it and hands
# it the callback table, so the header lives in src/keymgmt.
tresor_interface=src/keymgmt/tresor_interface.h

# Includes that break the rules today, each with the reason it is tolerated
# (key "<file> <resolved include>"). Empty: every include keeps the rules.
declare -A known_exception=()

allowed() { # allowed <from-layer> <to-layer>
  local f=${rank[$1]} t=${rank[$2]}
  [[ $1 == "$2" || $t == 0 ]] && return 0
  [[ $f == 0 ]] && return 1
  [[ ${f:0:1} == "${t:0:1}" ]] || return 1
  ((${t:1} < ${f:1}))
}

# resolve <including file> <spelling> <" or <>: sets to= the tree file the
# spelling names (relative to the root), or empty for a header outside the
# tree. A quoted name that is no file but has a <name>.in beside the
# including file is generated from it into the build tree.
resolve() {
  local dir=${1%/*} c
  local candidates=("$2" "src/$2" "tools/$2" "include/$2")
  if [[ $3 == '"' ]]; then candidates=("$dir/$2" "${candidates[@]}"); fi
  to=
  for c in "${candidates[@]}"; do
    if [[ -f $c ]]; then
      to=$c
      if [[ $to == *..* || $to == *./* ]]; then to=$(realpath -m --relative-to=. "$to"); fi
      return
    fi
  done
  if [[ $3 == '"' && -f $dir/$2.in ]]; then to=$dir/$2.in; fi
}

# layer_of <tree file>: sets layer= the layer a file of src/ or include/ belongs to.
layer_of() {
  local rest
  layer=
  case $1 in
    include/kestrel/*) layer=${header_layer[${1#include/kestrel/}]:-} ;;
    src/*/*)
      rest=${1#src/}
      layer=${rest%%/*}
      ;;
    platform/annexk/*) layer=annexk ;;
  esac
}

status=0
fail() {
  echo "$1"
  status=1
}

check_src() { # check_src <file> <include as written>; $from is the file's layer
  if [[ $to == platform/* && $to != platform/annexk/* ]]; then
    fail "$1: includes $2 (platform code is reached through its interface header)"
    return
  fi
  layer_of "$to"
  if [[ -z $layer || -z ${rank[$layer]:-} ]]; then
    fail "$1: includes $2 of no known layer"
    return
  fi
  # obfuscation.h also declares the random streams.
  if [[ $from == random && $to == include/kestrel/obfuscation.h ]]; then return; fi
  allowed "$from" "$layer" || fail "$1: includes $2, a layer above or beside $from"
}

check_platform() {
  case $to in
    platform/*) return ;;
    "$tresor_interface") [[ $1 == platform/tresor/* ]] && return ;;
  esac
  fail "$1: includes $2; platform code may include only platform/ (and tresor its interface header $tresor_interface)"
}

check_tool() {
  local own=
  if [[ $1 == tools/*/* ]]; then
    own=${1#tools/}
    own=tools/${own%%/*}/
  fi
  case $to in
    include/kestrel/* | src/base/* | tools/devpki/*) return ;;
    tools/*/*) [[ -n $own && $to == "$own"* ]] && return ;;
    tools/*) return ;;
  esac
  fail "$1: includes $2; a tool may include only the public headers, src/base, its own folder, tools/devpki and the headers at the top of tools/"
}

while IFS= read -r file; do
  case $file in
    src/*)
      from=${file#src/}
      from=${from%%/*}
      if [[ -z "${rank[$from]:-}" ]]; then
        fail "$file: folder $from has no layer"
        continue
      fi
      ;;
  esac
  while IFS=' ' read -r kind inc; do
    resolve "$file" "$inc" "$kind"
    if [[ -z $to ]]; then
      # <...> outside the tree is a system or outside library's header.
      [[ $kind == '<' ]] && continue
      fail "$file: includes $inc, which is no file of the tree"
      continue
    fi
    if [[ -n ${known_exception["$file $to"]:-} ]]; then continue; fi
    case $file in
      src/*) check_src "$file" "$inc" ;;
      platform/*) check_platform "$file" "$inc" ;;
      tools/*) check_tool "$file" "$inc" ;;
    esac
  done < <(sed -n -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*([<"])([^">]*)[">].*/\1 \2/p' "$file")
done < <({
  for d in src platform; do
    if [[ -d $d ]]; then find "$d" -mindepth 2 -type f \( -name '*.h' -o -name '*.c' -o -name '*.cpp' -o -name '*.inc' \); fi
  done
  if [[ -d tools ]]; then
    find tools -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cpp' -o -name '*.inc' -o -name '*.inc.in' \)
  fi
} | sort)
exit $status
