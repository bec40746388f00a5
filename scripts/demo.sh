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

# The life cycle of a seed through the agent: the simulated agent with three
# dies on a free port, a PSK secret file made by the secret-file tool, and a
# host that registers the seed on every die, fetches it back, restores
# tensors with the fetched bytes and deletes it.
echo "== seed life cycle"
cmake --build --preset default --target kestrel-agent-sim kestrel-secret-file seed_host >/dev/null
seed_work="$(umask 077 && mktemp -d)"
sim_pid=""
stop_sim() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=""
  fi
}
trap 'stop_sim; rm -rf "${ks:-}" "${md:-}" "$seed_work"' EXIT
(umask 077 && head -c 32 /dev/urandom >"$seed_work/key.bin" && head -c 24 /dev/urandom | base64 >"$seed_work/psk.txt")
hash=$(./build/default/tools/kestrel-secret-file/kestrel-secret-file --key-file "$seed_work/key.bin" \
  --psk-file "$seed_work/psk.txt" --out "$seed_work/secret.hex" --work-dir "$seed_work")
echo "secret file made; the agent knows the PSK by ${hash:0:16}..."
./build/default/tools/kestrel-agent-sim/kestrel-agent-sim --dev "$seed_work/pki" --dies 3 --port 0 \
  --ready-file "$seed_work/port" --idle-exit 120 --secret "$seed_work/secret.hex=$seed_work/psk.txt" \
  >"$seed_work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 300); do
  [ -s "$seed_work/port" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$seed_work/sim.log"; exit 1; }
  sleep 0.1
done
port=$(cat "$seed_work/port")
echo "kestrel-agent-sim: 3 dies, mutual TLS 1.3 on 127.0.0.1:$port"
host="$PWD/build/default/examples/seed_lifecycle/seed_host"
# The host runs in the work directory: the temporary keystore of the PSK lives there.
(cd "$seed_work" && "$host" "$seed_work/pki" "$port" "$seed_work/secret.hex" "$seed_work/key.bin") | grep -v '^\[KESTREL'
# The model's seed kept by the agent: register the seed file's seed on two
# dies, then restore the obfuscated model with the seed fetched from the
# agent (it stays in memory). The configuration names the key-file password
# and the key material by their 0600 files; it holds no secret itself. The
# tool runs in the work directory, where the PSK's temporary keystore lives.
cat >"$seed_work/agent.json" <<EOF
{"certFile":"pki/client.pem","priKeyFile":"pki/client.key.enc","priKeyPwdFile":"pki/client.key.password",
 "caFile":"pki/agent_ca.pem","crlFile":"pki/crls.pem","devCaFile":"pki/device_ca.pem",
 "serverIp":"127.0.0.1","serverPort":$port,"secretFile":"secret.hex","wkInfoFile":"key.bin",
 "domainId":42,"mkName":"demo-model"}
EOF
obf_abs="$PWD/$obf"
(cd "$seed_work" && "$obf_abs" seed register --agent agent.json --seed-file "$md/model.seed" --dies 2,0)
echo "model seed registered on dies 2 and 0"
(cd "$seed_work" && "$obf_abs" restore -q --agent agent.json --plan "$md/plan.json" \
  "$md/model.obf.safetensors" "$md/restored.agent.safetensors")
cmp "$md/model.safetensors" "$md/restored.agent.safetensors" &&
  echo "restored with the agent's seed: the original byte for byte"
stop_sim
