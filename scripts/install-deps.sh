#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Safe to run again:
# packages already present are left alone and apt is not asked at all.
#
#   scripts/install-deps.sh        everything (`make test`)
#   scripts/install-deps.sh run    what `make run` builds and starts, no more
set -euo pipefail

# What `make run` needs: the optimised tree's compilers and libraries (its
# configure step also finds the benchmarks' libraries), the host's sound
# server and tools, the TURN relay of its broker and the window's fonts.
run_packages=(
  build-essential g++ cmake ninja-build pkg-config ccache
  libboost1.81-dev
  nlohmann-json3-dev libfmt-dev libsodium-dev libssl-dev libcurl4-openssl-dev
  libbenchmark-dev
  libvpx-dev libopus-dev
  libx11-dev libxrandr-dev libxext-dev libxdamage-dev libxfixes-dev libxtst-dev libxi-dev
  libpulse-dev pulseaudio pulseaudio-utils libyuv-dev
  libgtk-3-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-bad gstreamer1.0-nice gstreamer1.0-plugins-good gstreamer1.0-plugins-base
  gstreamer1.0-tools  # the README's test tone
  fonts-liberation  # the GTK side draws Segoe UI and Consolas texts in their metric-alike fonts
  coturn  # the TURN relay the tests' broker and `make run` hand out credentials for
)

# The rest of what the tests need.
test_packages=(
  clang libclang-rt-14-dev lld
  openssl
  libgtest-dev libgmock-dev
  x11-xserver-utils
  b3sum  # the BLAKE3 benchmark hashes the same file with it beside ours
  libz-mingw-w64-dev  # zlib for the Windows build (curl, GLib)
  tesseract-ocr tesseract-ocr-eng  # the desktop tests read the windows' screenshots
)

# Installed with their recommended packages: Wine needs its fonts and X
# libraries, and Chromium its own.
test_packages_with_recommends=(
  g++-mingw-w64-x86-64-posix wine wine64 xvfb xauth
  chromium
)

packages=("${run_packages[@]}")
packages_with_recommends=()
case "${1:-all}" in
  run) ;;
  all)
    packages+=("${test_packages[@]}")
    packages_with_recommends+=("${test_packages_with_recommends[@]}")
    ;;
  *)
    echo "usage: $0 [run]" >&2
    exit 2
    ;;
esac

# One dpkg-query for every package: asked one at a time, fifty of them took
# up to 18 s on a loaded machine.
installed=" $(dpkg-query -W -f='${Package}:${db:Status-Status} ' "${packages[@]}" "${packages_with_recommends[@]}" 2>/dev/null || true) "
is_missing() {
  [[ "$installed" != *" $1:installed "* ]]
}

missing=()
for p in "${packages[@]}"; do
  if is_missing "$p"; then missing+=("$p"); fi
done
missing_with_recommends=()
for p in "${packages_with_recommends[@]}"; do
  if is_missing "$p"; then missing_with_recommends+=("$p"); fi
done

if [ ${#missing[@]} -eq 0 ] && [ ${#missing_with_recommends[@]} -eq 0 ]; then
  exit 0
fi

# Where installing cannot work (no root and no sudo, no network, a broken
# package list) one line says what to install and how, instead of apt's output.
explain_and_fail() {
  local how="apt-get update"
  if [ ${#missing[@]} -gt 0 ]; then how+=" && apt-get install --no-install-recommends ${missing[*]}"; fi
  if [ ${#missing_with_recommends[@]} -gt 0 ]; then how+=" && apt-get install ${missing_with_recommends[*]}"; fi
  echo "error: could not install the Debian packages this build needs (no root or sudo, no network, or apt failed); as root run: $how" >&2
  exit 1
}

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    explain_and_fail
  fi
  # sudo may ask for a password only when someone is there to type it.
  if [ -t 0 ]; then sudo_cmd=(sudo); else sudo_cmd=(sudo -n); fi
fi

echo "installing: ${missing[*]} ${missing_with_recommends[*]}"
export DEBIAN_FRONTEND=noninteractive
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
{
  "${sudo_cmd[@]}" apt-get update -qq &&
  if [ ${#missing[@]} -gt 0 ]; then
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi &&
  if [ ${#missing_with_recommends[@]} -gt 0 ]; then
    "${sudo_cmd[@]}" apt-get install -y -qq "${missing_with_recommends[@]}"
  fi
} >"$log" 2>&1 || explain_and_fail
