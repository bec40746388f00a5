#!/usr/bin/env bash
# Builds the library and runs the example host on built-in defaults.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target demo_host secret_host
./build/default/examples/demo/demo_host "$@"

# A secret at rest: encrypt it into a file, tear the main keystore copy as a
# crash in mid-write would, and decrypt it again; opening repairs the main
# copy from the backup.
echo "== secret at rest"
ks="$(mktemp -d)"
trap 'rm -rf "$ks"' EXIT
host=./build/default/examples/secret_at_rest/secret_host
"$host" encrypt "$ks" "$ks/secret.enc" "a native data key" | grep -v '^\[KESTREL'
echo "keystore copies: data.ks $(stat -c %s "$ks/data.ks") bytes, data_back.ks $(stat -c %s "$ks/data_back.ks") bytes"
size=$(stat -c %s "$ks/data.ks")
truncate -s $((size / 2)) "$ks/data.ks"
echo "main copy torn to $((size / 2)) of $size bytes"
"$host" decrypt "$ks" "$ks/secret.enc" | grep -v '^\[KESTREL'
cmp -s "$ks/data.ks" "$ks/data_back.ks" && echo "main copy repaired from the backup ($(stat -c %s "$ks/data.ks") bytes)"

# A model file: a plan for it, obfuscated and restored, and the restored file
# compared with the original byte for byte.
echo "== protect a model"
md="$(mktemp -d)"
trap 'rm -rf "${ks:-}" "$md"' EXIT
cmake --build --preset default --target kestrel-obf >/dev/null
obf=./build/default/tools/kestrel-obf/kestrel-obf
# A small safetensors file: 8-byte little-endian header length, JSON header, data.
hdr='{"__metadata__":{"format":"pt"},'
hdr+='"model.embed_tokens.weight":{"dtype":"F16","shape":[256,64],"data_offsets":[0,32768]},'
hdr+='"model.layers.0.self_attn.q_proj.weight":{"dtype":"F16","shape":[64,64],"data_offsets":[32768,40960]},'
hdr+='"model.layers.0.mlp.gate_proj.weight":{"dtype":"BF16","shape":[128,64],"data_offsets":[40960,57344]},'
hdr+='"model.layers.0.input_layernorm.weight":{"dtype":"F32","shape":[64],"data_offsets":[57344,57600]},'
hdr+='"model.rotary.inv_freq":{"dtype":"F64","shape":[32],"data_offsets":[57600,57856]}}'
while (((8 + ${#hdr}) % 8)); do hdr+=' '; done
len=${#hdr}
{
  printf "$(printf '\\x%02x' $((len & 255)) $(((len >> 8) & 255)) 0 0 0 0 0 0)"
  printf '%s' "$hdr"
  head -c 57856 /dev/urandom
} >"$md/model.safetensors"
"$obf" seed new -o "$md/model.seed"
"$obf" plan "$md/model.safetensors" -o "$md/plan.json"
grep '"name"' "$md/plan.json" | sed 's/"dtype".*"op":/ /; s/,"axis".*//; s/,"note".*//; s/^ *{"name":/  /'
"$obf" obfuscate --seed-file "$md/model.seed" --plan "$md/plan.json" "$md/model.safetensors" "$md/model.obf.safetensors"
"$obf" restore --seed-file "$md/model.seed" --plan "$md/plan.json" "$md/model.obf.safetensors" "$md/restored.safetensors"
cmp -s "$md/model.safetensors" "$md/model.obf.safetensors" || echo "obfuscated file differs from the original"
cmp "$md/model.safetensors" "$md/restored.safetensors" && echo "restored file is the original byte for byte"
