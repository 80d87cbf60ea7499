#!/usr/bin/env bash
# Builds newlib for bare-metal AArch64 (aarch64-none-elf) once, from Debian's newlib-source,
# with the aarch64-linux-gnu cross compiler. The result is cached outside the source tree;
# a second run finds the stamp and returns at once.
set -euo pipefail

PREFIX="${VXBOOTPROBE_NEWLIB:-/var/cache/vxbootprobe/newlib}"
STAMP="$PREFIX/.built-3"
if [ -f "$STAMP" ]; then
  echo "bootprobe: newlib present in $PREFIX"
  exit 0
fi

TARBALL=$(ls /usr/src/newlib/newlib-*.tar.* 2>/dev/null | head -n1 || true)
if [ -z "$TARBALL" ]; then
  echo "bootprobe: newlib-source is not installed" >&2
  exit 1
fi
command -v aarch64-linux-gnu-gcc >/dev/null || { echo "bootprobe: aarch64-linux-gnu-gcc missing" >&2; exit 1; }

WORK=$(mktemp -d /tmp/vxbootprobe-newlib.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
echo "bootprobe: building newlib from $TARBALL into $PREFIX (a few minutes)"
tar -C "$WORK" -xf "$TARBALL"
SRC=$(ls -d "$WORK"/newlib-*/)
mkdir -p "$WORK/build"
cd "$WORK/build"

T=aarch64-linux-gnu
# Debian's gcc produces PIE by default; the image is linked at a fixed address.
CFLAGS_T="-O2 -g -fno-pie -fno-stack-protector -ffunction-sections -fdata-sections -mcpu=cortex-a53"
"$SRC/configure" \
  --target=aarch64-none-elf --prefix="$PREFIX" \
  --disable-multilib --disable-nls --disable-werror \
  --disable-newlib-supplied-syscalls \
  --enable-newlib-io-long-long --disable-newlib-io-float \
  --enable-newlib-reent-small --disable-newlib-fvwrite-in-streamio \
  --disable-newlib-wide-orient --enable-lite-exit \
  CC_FOR_TARGET="$T-gcc" AR_FOR_TARGET="$T-ar" AS_FOR_TARGET="$T-as" \
  LD_FOR_TARGET="$T-ld" NM_FOR_TARGET="$T-nm" RANLIB_FOR_TARGET="$T-ranlib" \
  OBJDUMP_FOR_TARGET="$T-objdump" STRIP_FOR_TARGET="$T-strip" \
  CFLAGS_FOR_TARGET="$CFLAGS_T" >configure.log 2>&1 || { tail -30 configure.log; exit 1; }
make -j2 all-target-newlib >make.log 2>&1 || { tail -40 make.log; exit 1; }
rm -rf "$PREFIX"
make install-target-newlib >install.log 2>&1 || { tail -30 install.log; exit 1; }
test -f "$PREFIX/aarch64-none-elf/lib/libc.a"
touch "$STAMP"
echo "bootprobe: newlib installed in $PREFIX"
