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
  libass-dev
  libavahi-client-dev
  libavahi-compat-libdnssd-dev
  libavcodec-dev
  libswscale-dev
  libfdk-aac-dev
  libfontconfig-dev
  libfreetype-dev
  libglib2.0-dev
  libgtk-3-dev
  libgstreamer-plugins-bad1.0-dev
  libgstreamer-plugins-base1.0-dev
  libgstreamer1.0-dev
  libjsoncpp-dev
  libxml2-dev
  libmfx-dev
  libminiupnpc-dev
  libnatpmp-dev
  libpoco-dev
  libsqlite3-dev
  libtag1-dev
  libturbojpeg0-dev
  libuchardet-dev
  libssl-dev
  libutfcpp-dev
  zlib1g-dev
  # GStreamer elements
  gstreamer1.0-libav
  gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-base
  gstreamer1.0-plugins-base-apps
  gstreamer1.0-plugins-good
  gstreamer1.0-plugins-ugly
  gstreamer1.0-tools
  # tests
  avahi-daemon
  avahi-utils
  curl
  dbus
  desktop-file-utils
  file
  ffmpeg
  fontconfig
  fonts-dejavu-core
  fonts-liberation
  gdb
  googletest
  imagemagick
  iso-codes
  iproute2
  libjpeg-turbo-progs
  libbenchmark-dev
  libgmock-dev
  libgtest-dev
  miniupnpc
  mjpegtools
  miniupnpd-nftables
  mkvtoolnix
  nftables
  openssl
  python3
  python3-m3u8
  python3-mutagen
  sqlite3
  trayer
  uchardet
  unzip
  wrk
  x11-common
  x11-utils
  x11-xserver-utils
  xauth
  xdotool
  xvfb
)

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# libfdk-aac-dev lives in Debian's non-free component. Unless the machine already uses that
# component, it is added for the fdk-aac packages alone: a pin keeps every other non-free
# package out.
NON_FREE_LIST=/etc/apt/sources.list.d/ombrik-fdk-aac.sources
NON_FREE_PIN=/etc/apt/preferences.d/ombrik-fdk-aac
if [ ! -e "$NON_FREE_LIST" ] &&
   ! grep -rqsE '^[^#]*[[:space:]]non-free([[:space:]]|$)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  printf '%s\n' "Types: deb" "URIs: http://deb.debian.org/debian" "Suites: $codename" \
    "Components: non-free" "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" |
    $SUDO tee "$NON_FREE_LIST.tmp" >/dev/null
  printf '%s\n' "Package: libfdk-aac-dev libfdk-aac2" "Pin: release o=Debian,c=non-free" \
    "Pin-Priority: 500" "" "Package: *" "Pin: release o=Debian,c=non-free" "Pin-Priority: -1" |
    $SUDO tee "$NON_FREE_PIN" >/dev/null
  $SUDO mv "$NON_FREE_LIST.tmp" "$NON_FREE_LIST"
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Daemons that come with the packages (avahi-daemon, dbus, miniupnpd) are not started on the
# machine's own interfaces: the tests start their own copies where they need them.
POLICY=/usr/sbin/policy-rc.d
own_policy=""
if [ ! -e "$POLICY" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$POLICY" >/dev/null
  $SUDO chmod 755 "$POLICY"
  own_policy=1
fi
trap 'if [ -n "$own_policy" ]; then $SUDO rm -f "$POLICY"; fi' EXIT
$SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
$SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
