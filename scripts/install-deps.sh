#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again:
# packages already present are left alone and apt is not asked at all.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config ccache
  clang libclang-rt-14-dev lld
  libboost1.81-dev
  nlohmann-json3-dev libfmt-dev libsodium-dev libssl-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libvpx-dev libopus-dev openssl
  libx11-dev libxrandr-dev libxext-dev libxdamage-dev libxfixes-dev libxtst-dev libxi-dev x11-xserver-utils
  libpulse-dev pulseaudio pulseaudio-utils libyuv-dev
  b3sum  # the BLAKE3 benchmark hashes the same file with it beside ours
  libgtk-3-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-bad gstreamer1.0-nice gstreamer1.0-plugins-good gstreamer1.0-plugins-base
  gstreamer1.0-tools
  libz-mingw-w64-dev  # zlib for the Windows build (curl, GLib)
  tesseract-ocr tesseract-ocr-eng  # the desktop tests read the windows' screenshots
  fonts-liberation  # the GTK side draws Segoe UI and Consolas texts in their metric-alike fonts
  coturn  # the TURN relay the tests' broker and `make run` hand out credentials for
)

# Installed with their recommended packages: Wine needs its fonts and X
# libraries, and Chromium its own.
packages_with_recommends=(
  g++-mingw-w64-x86-64-posix wine wine64 xvfb xauth
  chromium
)

is_missing() {
  ! dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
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
