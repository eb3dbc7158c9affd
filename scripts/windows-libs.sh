#!/usr/bin/env bash
# Prints the folder of the Windows build's libraries (the static
# x86_64-w64-mingw32 prefix of libsodium, Opus, libvpx, OpenSSL, curl and the
# GStreamer WebRTC stack), or nothing when there is none yet.
#
#   scripts/windows-libs.sh
#
# Where it looks, in order:
#  1. a prebuilt prefix beside the clone, ../shared/windows-libs/ (a tarball
#     and its MANIFEST.md): its SHA-256 must match the manifest's; it is
#     unpacked once into the cache, in a folder named by that checksum, so
#     later runs reuse it;
#  2. the prefix that scripts/build-windows-libs.sh built in the cache.
# When neither is there it prints one line to standard error saying how to
# build the libraries, prints nothing on standard output and succeeds: the
# caller then skips the Windows build. A tarball whose checksum does not match
# is an error.
#
# The cache is $ZELK_WINDOWS_LIBS_CACHE, by default
# /var/cache/zelk-remote/windows-libs for root and
# ${XDG_CACHE_HOME:-~/.cache}/zelk-remote/windows-libs for anyone else.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source "$here/windows-libs-cache.sh"

shared="${ZELK_SHARED_WINDOWS_LIBS:-$here/../../shared/windows-libs}"
tarball="$shared/mingw64-bookworm.tar.xz"
manifest="$shared/MANIFEST.md"

if [ -f "$tarball" ]; then
  expected="$(sed -n 's/^SHA-256: *\([0-9a-f]\{64\}\) *$/\1/p' "$manifest" 2>/dev/null | head -n 1)"
  if [ -z "$expected" ]; then
    echo "windows-libs: no SHA-256 line in $manifest" >&2
    exit 1
  fi
  dest="$windows_libs_cache/$expected"
  if [ ! -f "$dest/complete" ]; then
    actual="$(sha256sum "$tarball" | cut -d' ' -f1)"
    if [ "$actual" != "$expected" ]; then
      echo "windows-libs: $tarball has SHA-256 $actual, its manifest says $expected" >&2
      exit 1
    fi
    # Unpacked beside its final place and renamed into it, so that a run cut
    # short never leaves a half prefix that looks complete.
    mkdir -p "$windows_libs_cache"
    tmp="$(mktemp -d "$windows_libs_cache/.unpack.XXXXXX")"
    trap 'rm -rf "$tmp"' EXIT
    tar -xJf "$tarball" -C "$tmp"
    if [ ! -d "$tmp/mingw64/lib/pkgconfig" ]; then
      echo "windows-libs: $tarball holds no mingw64/lib/pkgconfig" >&2
      exit 1
    fi
    cp "$manifest" "$tmp/MANIFEST.md"
    touch "$tmp/complete"
    rm -rf "$dest"
    mv "$tmp" "$dest"
    trap - EXIT
  fi
  echo "$dest/mingw64"
  exit 0
fi

if [ -f "$windows_libs_built/complete" ]; then
  echo "$windows_libs_built/mingw64"
  exit 0
fi

echo "Windows build skipped: its libraries are missing; 'make windows-libs' builds them from Debian's sources into $windows_libs_cache (about 20 minutes on a quiet 4-core machine, far longer on a busy one)" >&2
