#!/usr/bin/env bash
# Builds the Windows build's libraries from Debian 12's own source packages:
# static libraries for x86_64-w64-mingw32 (Windows 7 x64) in one prefix,
# <cache>/built/mingw64, where scripts/windows-libs.sh finds it.
#
#   scripts/build-windows-libs.sh          (or `make windows-libs`)
#
# libsodium, Opus, libvpx, OpenSSL 3, curl (with OpenSSL), and GStreamer's
# WebRTC stack: libffi, pcre2, GLib, GStreamer core, base, good (rtp,
# rtpmanager), bad (webrtc, dtls, srtp, sctp), libnice with its plugin,
# libsrtp2. Debian has no MinGW gettext, so GLib gets a minimal libintl that
# returns the untranslated text.
#
# Safe to run again: each library that is already installed (its stamp names
# the Debian version) is skipped, so a second run only builds what changed or
# what a cut-short run left. About 20 minutes with 4 jobs on a lightly loaded
# machine, most of it GLib, OpenSSL and libvpx; an hour on a busy one.
#
# It adds deb-src entries beside the system's deb entries and installs the
# build tools (with sudo when not root). The cache is the one of
# scripts/windows-libs.sh ($ZELK_WINDOWS_LIBS_CACHE); JOBS sets the
# parallelism. STEPS (a space-separated list) builds only those libraries.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source "$here/windows-libs-cache.sh"

host=x86_64-w64-mingw32
jobs="${JOBS:-$(nproc)}"
prefix="$windows_libs_built/mingw64"
stamps="$windows_libs_built/stamps"
work="$windows_libs_cache/work"
mkdir -p "$prefix" "$stamps" "$work"

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

log() { printf 'build-windows-libs: %s\n' "$*" >&2; }

# --- Build tools and sources ------------------------------------------------

tools=(
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev
  autoconf automake libtool pkg-config make nasm
  meson ninja-build python3 bison flex perl xz-utils
)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# `apt-get source` needs deb-src entries: the same archives and suites as the
# system's deb entries.
src_list=/etc/apt/sources.list.d/zelk-windows-libs-src.sources
need_update=0
if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  log "adding deb-src entries in $src_list"
  sed 's/^Types: *deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | "${sudo_cmd[@]}" tee "$src_list" >/dev/null
  need_update=1
fi
if [ ${#missing[@]} -gt 0 ] || [ $need_update -eq 1 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    log "installing ${missing[*]}"
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
fi

# The newest source of a package in the folder `$work/<package>`, unpacked
# once. Some security updates have no downloadable source; the newest
# bookworm version is taken then.
fetch() {
  local package="$1" dest="$work/$1"
  if [ ! -f "$dest/.fetched" ]; then
    rm -rf "$dest"
    mkdir -p "$dest"
    log "fetching the source of $package"
    (cd "$dest" && { apt-get source -qq "$package" >/dev/null 2>&1 || apt-get source -qq "$package/bookworm" >/dev/null; })
    touch "$dest/.fetched"
  fi
  src="$(find "$dest" -mindepth 1 -maxdepth 1 -type d | head -n 1)"
  version="$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)"
}

# Runs `build_<step>` in the unpacked source unless the stamp of that version
# is there. A failed build leaves no stamp, and the next run starts that
# library over from a fresh copy of its source.
step() {
  local name="$1" package="$2"
  if [ -n "${STEPS:-}" ] && [[ " $STEPS " != *" $name "* ]]; then return; fi
  fetch "$package"
  local stamp="$stamps/$name-$version"
  if [ -f "$stamp" ]; then
    log "$name $version: already built"
    return
  fi
  local build="$work/build-$name"
  rm -rf "$build"
  cp -a "$src" "$build"
  log "$name $version: building"
  local started=$SECONDS
  (cd "$build" && "build_$name")
  rm -f "$stamps/$name-"*
  echo "$version" >"$stamp"
  log "$name $version: built in $((SECONDS - started)) s"
  rm -rf "$build"
}

# --- Compiler settings ------------------------------------------------------

export CC="$host-gcc-posix" CXX="$host-g++-posix" AR="$host-ar" RANLIB="$host-ranlib"
export STRIP="$host-strip" RC="$host-windres" WINDRES="$host-windres" NM="$host-nm"
export CFLAGS="-O2" CXXFLAGS="-O2" CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib"
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig:$prefix/lib/gstreamer-1.0/pkgconfig:/usr/$host/lib/pkgconfig"
unset PKG_CONFIG_PATH

autotools=(--host="$host" --prefix="$prefix" --disable-shared --enable-static)

cross_file="$work/cross.ini"
cat >"$cross_file" <<EOF
[binaries]
c = '$host-gcc-posix'
cpp = '$host-g++-posix'
ar = '$host-ar'
strip = '$host-strip'
windres = '$host-windres'
pkgconfig = 'pkg-config'

[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'
EOF

meson_build() {
  meson setup _build --cross-file "$cross_file" --prefix "$prefix" --libdir lib \
    --buildtype release --default-library static --wrap-mode nodownload "$@" >/dev/null
  ninja -C _build -j "$jobs" >/dev/null
  ninja -C _build install >/dev/null
}

# The .pc files carry the prefix through ${pcfiledir}, so the prefix can be
# moved or unpacked elsewhere.
relocate_pc_files() {
  local pc
  for pc in "$prefix"/lib/pkgconfig/*.pc "$prefix"/lib/gstreamer-1.0/pkgconfig/*.pc; do
    [ -f "$pc" ] || continue
    local up='${pcfiledir}/../..'
    case "$pc" in "$prefix"/lib/gstreamer-1.0/*) up='${pcfiledir}/../../..' ;; esac
    sed -i "s|^prefix=.*|prefix=$up|; s|$prefix|\${prefix}|g" "$pc"
  done
}

# --- The libraries ----------------------------------------------------------

build_sodium() {
  # The Debian source is a git tree without a configure script.
  autoreconf -fi >/dev/null 2>&1
  ./configure "${autotools[@]}" >/dev/null
  make -j "$jobs" >/dev/null
  make install >/dev/null
}

build_opus() {
  # Its configure adds _FORTIFY_SOURCE=2, which leaves __memcpy_chk undefined
  # unless every program links libssp.
  CFLAGS="$CFLAGS -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=0" \
    ./configure "${autotools[@]}" --disable-doc --disable-extra-programs >/dev/null
  make -j "$jobs" >/dev/null
  make install >/dev/null
}

build_vpx() {
  CROSS="$host-" ./configure --target=x86_64-win64-gcc --as=nasm --prefix="$prefix" \
    --disable-shared --enable-static --enable-vp8 --enable-vp9 \
    --disable-examples --disable-tools --disable-docs --disable-unit-tests >/dev/null
  make -j "$jobs" >/dev/null
  make install >/dev/null
}

build_openssl() {
  ./Configure mingw64 no-shared no-module no-tests --prefix="$prefix" --libdir=lib >/dev/null
  make -j "$jobs" build_libs >/dev/null
  make install_dev >/dev/null
}

build_curl() {
  ./configure "${autotools[@]}" --with-openssl="$prefix" --with-zlib \
    --without-libpsl --without-brotli --without-zstd --without-nghttp2 --without-libidn2 \
    --without-librtmp --without-libssh2 --without-ngtcp2 --without-nghttp3 --without-hyper \
    --disable-ldap --disable-manual --disable-docs >/dev/null
  # The library, its headers and its .pc file; no curl tool.
  make -j "$jobs" -C lib >/dev/null
  make -C lib install >/dev/null
  make -C include install >/dev/null
  make install-pkgconfigDATA >/dev/null
}

build_ffi() {
  ./configure "${autotools[@]}" --disable-docs >/dev/null
  make -j "$jobs" >/dev/null
  make install >/dev/null
}

build_pcre2() {
  ./configure "${autotools[@]}" --enable-pcre2-8 --disable-pcre2-16 --disable-pcre2-32 >/dev/null
  make -j "$jobs" >/dev/null
  make install >/dev/null
}

# GLib needs libintl, and neither Debian has a MinGW gettext nor may GLib's
# proxy-libintl be downloaded: the untranslated text is all this program shows.
build_libintl() {
  mkdir -p "$prefix/include" "$prefix/lib"
  cat >"$prefix/include/libintl.h" <<'EOF'
/* A minimal libintl: every text stays untranslated. */
#ifndef LIBINTL_H
#define LIBINTL_H
#include <locale.h>
#ifndef LC_MESSAGES
#define LC_MESSAGES 1729
#endif
#ifdef __cplusplus
extern "C" {
#endif
char *gettext(const char *msgid) __attribute__((format_arg(1)));
char *dgettext(const char *domain, const char *msgid) __attribute__((format_arg(2)));
char *dcgettext(const char *domain, const char *msgid, int category) __attribute__((format_arg(2)));
char *ngettext(const char *msgid, const char *plural, unsigned long n)
    __attribute__((format_arg(1))) __attribute__((format_arg(2)));
char *dngettext(const char *domain, const char *msgid, const char *plural, unsigned long n)
    __attribute__((format_arg(2))) __attribute__((format_arg(3)));
char *dcngettext(const char *domain, const char *msgid, const char *plural, unsigned long n, int category)
    __attribute__((format_arg(2))) __attribute__((format_arg(3)));
char *textdomain(const char *domain);
char *bindtextdomain(const char *domain, const char *dir);
char *bind_textdomain_codeset(const char *domain, const char *codeset);
#ifdef __cplusplus
}
#endif
#endif
EOF
  cat >libintl.c <<'EOF'
#include <libintl.h>
char *gettext(const char *msgid) { return (char *)msgid; }
char *dgettext(const char *domain, const char *msgid) { (void)domain; return (char *)msgid; }
char *dcgettext(const char *domain, const char *msgid, int category) { (void)domain; (void)category; return (char *)msgid; }
char *ngettext(const char *msgid, const char *plural, unsigned long n) { return (char *)(n == 1 ? msgid : plural); }
char *dngettext(const char *domain, const char *msgid, const char *plural, unsigned long n) { (void)domain; return ngettext(msgid, plural, n); }
char *dcngettext(const char *domain, const char *msgid, const char *plural, unsigned long n, int category) { (void)domain; (void)category; return ngettext(msgid, plural, n); }
char *textdomain(const char *domain) { return (char *)(domain ? domain : "messages"); }
char *bindtextdomain(const char *domain, const char *dir) { (void)domain; return (char *)dir; }
char *bind_textdomain_codeset(const char *domain, const char *codeset) { (void)domain; return (char *)codeset; }
EOF
  "$CC" $CFLAGS -I"$prefix/include" -c libintl.c -o libintl.o
  rm -f "$prefix/lib/libintl.a"
  "$AR" rcs "$prefix/lib/libintl.a" libintl.o
}

build_glib() {
  meson_build -Dtests=false -Dinstalled_tests=false -Dnls=disabled -Dgtk_doc=false -Dman=false \
    -Dintrospection=disabled -Dlibmount=disabled -Dselinux=disabled -Dxattr=false
}

build_gstreamer() {
  meson_build -Dtests=disabled -Dexamples=disabled -Dbenchmarks=disabled -Dtools=disabled \
    -Ddoc=disabled -Dnls=disabled -Dintrospection=disabled -Dgst_debug=true -Dcheck=disabled \
    -Dlibunwind=disabled -Dlibdw=disabled -Dbash-completion=disabled -Dptp-helper-permissions=none
}

build_base() {
  # The base libraries (rtp, sdp, app, ...) are built whatever the features.
  meson_build -Dauto_features=disabled -Dapp=enabled -Dtests=disabled -Dexamples=disabled \
    -Dtools=disabled -Ddoc=disabled -Dnls=disabled -Dintrospection=disabled
}

build_nice() {
  # webrtcbin creates nicesrc and nicesink: libnice with its plugin.
  meson_build -Dgstreamer=enabled -Dcrypto-library=openssl -Dtests=disabled -Dexamples=disabled \
    -Dgtk_doc=disabled -Dintrospection=disabled -Dgupnp=disabled
}

build_srtp() {
  meson_build -Dcrypto-library=openssl -Dtests=disabled -Ddoc=disabled
}

build_good() {
  meson_build -Dauto_features=disabled -Drtp=enabled -Drtpmanager=enabled -Dtests=disabled \
    -Dexamples=disabled -Ddoc=disabled -Dnls=disabled
}

build_bad() {
  # sctp uses the usrsctp bundled with the source.
  meson_build -Dauto_features=disabled -Dwebrtc=enabled -Ddtls=enabled -Dsrtp=enabled -Dsctp=enabled \
    -Dtests=disabled -Dexamples=disabled -Dtools=disabled -Ddoc=disabled -Dnls=disabled \
    -Dintrospection=disabled
}

# In dependency order.
started=$SECONDS
step sodium libsodium
step opus opus
step vpx libvpx
step openssl openssl
step curl curl
step ffi libffi
step pcre2 pcre2
if [ -z "${STEPS:-}" ] || [[ " $STEPS " == *" libintl "* ]]; then
  if [ ! -f "$stamps/libintl-1" ]; then (cd "$work" && build_libintl) && touch "$stamps/libintl-1"; fi
fi
step glib glib2.0
step gstreamer gstreamer1.0
step base gst-plugins-base1.0
step nice libnice
step srtp libsrtp2
step good gst-plugins-good1.0
step bad gst-plugins-bad1.0
relocate_pc_files

if [ -z "${STEPS:-}" ]; then
  # The versions, for the README's list and for whoever refreshes the prefix.
  (cd "$stamps" && ls) >"$windows_libs_built/versions.txt"
  touch "$windows_libs_built/complete"
  log "done in $((SECONDS - started)) s: $prefix"
fi
