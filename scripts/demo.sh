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
