#!/usr/bin/env bash
# The layering check refuses what its rules forbid and passes what they
# allow, on a small tree: one probe source per case, with one include.
# usage: check_layers_test.sh <check_layers.sh> "<service layers>" "<pure layers>"
set -euo pipefail
check=$1
service=$2
pure=$3

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
for f in include/kestrel/log.h include/kestrel/obfuscation.h include/kestrel/seedclient.h \
  src/base/unique.h src/log/internal.h src/seedclient/internal.h src/dict/internal.h \
  src/keymgmt/internal.h src/keymgmt/tresor_interface.h \
  platform/annexk/annexk.h platform/tresor/internal.h \
  tools/devpki/devpki.h tools/shared.h tools/a/own.h tools/a/gen.inc.in tools/b/private.h; do
  mkdir -p "$tree/$(dirname "$f")"
  : > "$tree/$f"
done

# folder of the probe | include as written | pass or fail
cases=(
  'src/log|"base/unique.h"|pass'
  'src/log|"internal.h"|pass'
  'src/log|"seedclient/internal.h"|fail'
  'src/log|"platform/tresor/internal.h"|fail'
  'src/log|"platform/annexk/annexk.h"|pass'
  'src/dict|<kestrel/log.h>|fail'
  'src/dict|"obfuscator/missing.h"|fail'
  'src/keymgmt|"tools/a/own.h"|fail'
  'platform/tresor|"keymgmt/tresor_interface.h"|pass'
  'platform/tresor|"src/keymgmt/tresor_interface.h"|pass'
  'platform/tresor|"internal.h"|pass'
  'platform/tresor|"platform/annexk/annexk.h"|pass'
  'platform/tresor|"keymgmt/internal.h"|fail'
  'platform/tresor|"log/internal.h"|fail'
  'platform/tresor|<log/internal.h>|fail'
  'platform/tresor|"kestrel/log.h"|fail'
  'platform/tresor|"base/unique.h"|fail'
  'platform/annexk|"keymgmt/tresor_interface.h"|fail'
  'tools/a|"kestrel/seedclient.h"|pass'
  'tools/a|<kestrel/seedclient.h>|pass'
  'tools/a|"base/unique.h"|pass'
  'tools/a|"src/base/unique.h"|pass'
  'tools/a|"own.h"|pass'
  'tools/a|"tools/a/own.h"|pass'
  'tools/a|"gen.inc"|pass'
  'tools/a|"devpki/devpki.h"|pass'
  'tools/a|"shared.h"|pass'
  'tools/a|<vector>|pass'
  'tools/a|"src/seedclient/internal.h"|fail'
  'tools/a|<seedclient/internal.h>|fail'
  'tools/a|"log/internal.h"|fail'
  'tools/a|"keymgmt/tresor_interface.h"|fail'
  'tools/a|"../b/private.h"|fail'
  'tools/a|"tools/b/private.h"|fail'
  'tools/a|"platform/annexk/annexk.h"|fail'
  'tools/a|"missing.h"|fail'
  'tools/devpki|"../a/own.h"|fail'
  'tools|"a/own.h"|fail'
)
# Every probe at once: the check names each file it refuses.
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r folder inc want <<< "$c"
  printf '#include %s\n' "$inc" > "$tree/$folder/probe$n.cpp"
  ((++n))
done
out=$(bash "$check" "$tree" "$service" "$pure" 2>&1) || true
failed=0
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r folder inc want <<< "$c"
  got=pass
  if grep -q "^$folder/probe$n.cpp: " <<< "$out"; then got=fail; fi
  if [[ $got != "$want" ]]; then
    echo "$folder includes $inc: expected $want, got $got"
    failed=1
  fi
  rm "$tree/$folder/probe$n.cpp"
  ((++n))
done
# Without the probes the tree keeps the rules; without the build's layer
# lists the check refuses to run.
bash "$check" "$tree" "$service" "$pure" || failed=1
if bash "$check" "$tree" >/dev/null 2>&1; then
  echo "the check ran without its layer lists"
  failed=1
fi
exit $failed
