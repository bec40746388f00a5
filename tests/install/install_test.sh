#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, checks what landed there,
# then builds the consumer out of tree against that copy twice, through
# find_package(kestrel) and through pkg-config, and runs both programs.
# Usage: install_test.sh <build dir> <consumer source dir> <C compiler> <C flags> <linker flags>
set -euo pipefail
build="$1" consumer="$2" cc="$3" cflags="$4" ldflags="$5"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install failed"; }

# The library with its version and SONAME links, the headers, both package files.
lib="$(find "$prefix" -name 'libobfuscate.so.*.*.*' -type f | head -n 1)"
[[ -n "$lib" ]] || fail "no versioned libobfuscate.so under $prefix"
libdir="$(dirname "$lib")"
soname="$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')"
[[ "$soname" == libobfuscate.so.0 ]] || fail "SONAME is '$soname', not libobfuscate.so.0"
[[ -L "$libdir/libobfuscate.so.0" && -L "$libdir/libobfuscate.so" ]] || fail "SONAME or development link missing in $libdir"
for h in obfuscation.h dict.h status.h bytebuf.h export.h; do
  [[ -f "$prefix/include/kestrel/$h" ]] || fail "header include/kestrel/$h not installed"
done
pc="$libdir/pkgconfig/kestrel.pc"
[[ -f "$pc" ]] || fail "kestrel.pc not installed in $libdir/pkgconfig"
[[ -f "$libdir/cmake/kestrel/kestrelConfig.cmake" ]] || fail "kestrelConfig.cmake not installed"

# 1. CMake: find_package(kestrel) -> kestrel::obfuscate.
cmake -S "$consumer" -B "$work/cmake-build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >"$work/configure.log" 2>&1 \
  || { cat "$work/configure.log"; fail "consumer configure with find_package failed"; }
cmake --build "$work/cmake-build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "consumer build with find_package failed"; }
out="$("$work/cmake-build/consumer")" || fail "find_package consumer failed: $out"
[[ "$out" == "consumer: OK" ]] || fail "find_package consumer printed: $out"
echo "find_package(kestrel): $out"

# 2. pkg-config: the flags come from kestrel.pc alone.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
requires="$(pkg-config --print-requires-private kestrel | tr '\n' ' ')"
[[ "$requires" == *libssl* && "$requires" == *libcrypto* ]] || fail "Requires.private is '$requires'"
[[ "$(pkg-config --modversion kestrel)" == 0.* ]] || fail "kestrel.pc has no usable version"
# shellcheck disable=SC2046,SC2086
"$cc" $cflags $(pkg-config --cflags kestrel) "$consumer/main.c" -o "$work/consumer-pc" \
  $(pkg-config --libs kestrel) $ldflags || fail "consumer build with pkg-config failed"
out="$(LD_LIBRARY_PATH="$libdir" "$work/consumer-pc")" || fail "pkg-config consumer failed: $out"
[[ "$out" == "consumer: OK" ]] || fail "pkg-config consumer printed: $out"
echo "pkg-config kestrel: $out"
