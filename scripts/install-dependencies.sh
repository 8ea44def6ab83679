#!/usr/bin/env bash
# Installs every Debian package the build, the programs and the tests need.
# Idempotent: installs only what is missing. Runs apt-get as root (through sudo otherwise).
set -euo pipefail

PACKAGES=(
  # toolchain
  ccache
  cmake
  g++
  ninja-build
  pkg-config
  # libraries
  libavahi-compat-libdnssd-dev
  libglib2.0-dev
  libgstreamer-plugins-bad1.0-dev
  libgstreamer-plugins-base1.0-dev
  libgstreamer1.0-dev
  libjsoncpp-dev
  libmfx-dev
  libpoco-dev
  libsqlite3-dev
  libssl-dev
  libutfcpp-dev
  zlib1g-dev
  # GStreamer elements
  gstreamer1.0-libav
  gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-base
  gstreamer1.0-plugins-good
  gstreamer1.0-tools
  # tests
  curl
  dbus
  ffmpeg
  googletest
  iproute2
  libbenchmark-dev
  libgmock-dev
  libgtest-dev
  openssl
  sqlite3
  unzip
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
$SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
