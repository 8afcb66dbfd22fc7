#!/usr/bin/env bash
# Installs what building and testing needs, from Debian's packages only.
# Idempotent: runs apt-get update only when a package is missing, and installs
# nothing when everything is present. Needs root (or sudo) when it has to install.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config lld
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libicu-dev
  libssl-dev
  libcurl4-openssl-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev
  libvterm-dev
  libfreetype-dev libfontconfig-dev fontconfig fonts-dejavu-core python3-fonttools
  rapidjson-dev
  python3 python3-websockets python3-cryptography
  curl tmux wrk util-linux procps iproute2 time
  nodejs openssl
  desktop-file-utils chromium
  libx11-dev libxext-dev libxdamage-dev libxfixes-dev libxrandr-dev libxtst-dev libxss-dev
  libavcodec-dev libavutil-dev libswscale-dev
  xvfb xdotool xclip x11-utils x11-xserver-utils ffmpeg
  nebula nftables iputils-ping libsqlite3-dev libminiupnpc-dev miniupnpd-nftables stun-server iperf3
  libsystemd-dev dbus-daemon python3-dbusmock
  libgtk-3-dev libwebkit2gtk-4.1-dev dbus xauth imagemagick fonts-nanum gdb
  libayatana-appindicator3-dev libnotify-dev
)

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != 'install ok installed' ]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}" >&2
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
