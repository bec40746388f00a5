#!/usr/bin/env bash
# Builds the Debian packages (libobfuscate0, libobfuscate-dev, kestrel-tools,
# python3-kestrel) and the wheel that carries the library, then, on this
# machine: installs the wheel in a venv and runs it with nothing of kestrel
# installed; installs the packages; builds a consumer through
# find_package(kestrel) and one through pkg-config, and runs the second
# without setting any path; imports the Python package from a directory
# outside the tree; runs the tools; and removes the packages again.
# It installs into /usr, so it runs after the test suite (whose Python tests
# name the library under test explicitly anyway). Needs root (or sudo).
# Usage: scripts/package-check.sh [build dir]   (default build/package)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="$(realpath -m "${1:-build/package}")"
packages=(python3-kestrel kestrel-tools libobfuscate-dev libobfuscate0)
start=$SECONDS

sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
fail() { echo "package check: $*" >&2; exit 1; }
step() { echo "== $*"; }

installed() { dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -q "install ok installed"; }
remove_all() {
  local present=()
  for p in "${packages[@]}"; do
    if installed "$p"; then present+=("$p"); fi
  done
  if ((${#present[@]})); then $sudo dpkg --purge "${present[@]}" >/dev/null; fi
}

work="$(mktemp -d)"
cleanup() { remove_all || true; rm -rf "$work"; }
trap cleanup EXIT
remove_all  # leftovers of an interrupted run

step "build and package ($build)"
# A build directory made already (build/default after the suite) is used as
# it is: only what is out of date is built. A new one is made for packaging.
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake --preset default -B "$build" -DCMAKE_INSTALL_PREFIX=/usr -DKESTREL_BUILD_TESTS=OFF \
    -DKESTREL_BUILD_BENCH=OFF -DKESTREL_BUILD_EXAMPLES=OFF >"$work/configure.log" \
    || { cat "$work/configure.log"; fail "configure"; }
fi
cmake --build "$build" >"$work/build.log" || { tail -50 "$work/build.log"; fail "build"; }
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >"$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack"; }
debs=()
for p in "${packages[@]}"; do
  f=$(ls "$build/${p}"_*.deb 2>/dev/null | head -n 1)
  [[ -n "$f" ]] || fail "no package $p"
  debs+=("$f")
  echo "$(basename "$f"): $(dpkg-deb -f "$f" Depends)"
done
# The runtime package: the SONAME link, shlibs and the ldconfig trigger.
dpkg-deb -c "${debs[3]}" | grep -q 'libobfuscate.so.0 -> libobfuscate.so.0' || fail "libobfuscate0 lacks the SONAME link"
dpkg-deb -I "${debs[3]}" triggers | grep -qx 'activate-noawait ldconfig' || fail "libobfuscate0 has no ldconfig trigger"
dpkg-deb -I "${debs[3]}" shlibs | grep -q '^libobfuscate 0 libobfuscate0' || fail "libobfuscate0 has no shlibs"

step "the wheel, with nothing of kestrel installed"
export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_CACHE_DIR=1
KESTREL_WHEEL_LIBRARY="$build/libobfuscate.so" /usr/bin/python3 -m pip wheel -q --no-build-isolation --no-deps \
  -w "$build/dist" "$root/python" || fail "pip wheel"
wheel=$(ls "$build"/dist/kestrel-*-py3-none-linux_x86_64.whl | head -n 1)
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install -q "$wheel" || fail "pip install of the wheel"
probe='import kestrel, numpy as np
c = kestrel.ObfConfig(rowNum=4)
a = np.arange(12, dtype=np.float16).reshape(4, 3)
with kestrel.Obfuscator(bytes(48), c) as o, kestrel.Obfuscator(bytes(48), c, False) as d:
    assert (d.apply(o.apply(a, 0), 0) == a).all()
print(kestrel.__file__, kestrel.library_path())'
mkdir "$work/elsewhere"
out=$(cd "$work/elsewhere" && env -i PATH=/usr/bin:/bin HOME="$work" "$work/venv/bin/python" -c "$probe") \
  || fail "the wheel's package does not run"
[[ "$out" == "$work/venv/"*" $work/venv/"*"/kestrel/libobfuscate.so.0" ]] || fail "wheel: $out"
echo "wheel: $out"

step "install the packages"
$sudo dpkg -i "${debs[@]}" >"$work/dpkg.log" || { cat "$work/dpkg.log"; fail "dpkg -i"; }
/sbin/ldconfig -p | grep -q 'libobfuscate.so.0 .*=> .*/libobfuscate.so.0$' || fail "the loader's cache does not know libobfuscate.so.0"
mapfile -t files < <(dpkg -L "${packages[@]}" | sort -u)
for t in kestrel-obf kestrel-agent-sim kestrel-secret-file; do
  "/usr/bin/$t" --help >/dev/null || fail "$t --help"
done

step "consumers of the installed packages"
cmake -S tests/install/consumer -B "$work/fp" -G Ninja >"$work/fp.log" 2>&1 || { cat "$work/fp.log"; fail "find_package consumer: configure"; }
cmake --build "$work/fp" >>"$work/fp.log" 2>&1 || { cat "$work/fp.log"; fail "find_package consumer: build"; }
out=$(env -u LD_LIBRARY_PATH "$work/fp/consumer") || fail "find_package consumer: $out"
[[ "$out" == "consumer: OK" ]] || fail "find_package consumer printed: $out"
echo "find_package(kestrel): $out"
# shellcheck disable=SC2046
cc $(env -u PKG_CONFIG_PATH pkg-config --cflags kestrel) tests/install/consumer/main.c -o "$work/consumer-pc" \
  $(env -u PKG_CONFIG_PATH pkg-config --libs kestrel) || fail "pkg-config consumer: build"
out=$(env -u LD_LIBRARY_PATH "$work/consumer-pc") || fail "pkg-config consumer: $out"
[[ "$out" == "consumer: OK" ]] || fail "pkg-config consumer printed: $out"
echo "pkg-config kestrel, run with no path set: $out"
out=$(cd "$work/elsewhere" && env -i PATH=/usr/bin:/bin HOME="$work" /usr/bin/python3 -c "$probe") \
  || fail "python3-kestrel does not run"
[[ "$out" == "/usr/lib/python3/dist-packages/kestrel/__init__.py /usr/lib/"*"libobfuscate.so.0"* ]] \
  || fail "python3-kestrel: $out"
echo "python3 -c 'import kestrel' outside the tree: $out"

step "remove the packages"
remove_all
for p in "${packages[@]}"; do
  if installed "$p"; then fail "$p is still installed"; fi
done
for f in "${files[@]}"; do
  # Directories such as /usr/bin stay; everything of ours goes.
  if [[ -e "$f" && ! -d "$f" ]] || [[ -d "$f" && "$f" == */kestrel* ]]; then fail "$f left behind"; fi
done
if /sbin/ldconfig -p | grep -q libobfuscate; then fail "the loader's cache still lists libobfuscate"; fi
echo "package check passed in $((SECONDS - start)) s"
