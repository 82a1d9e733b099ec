#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need (as root, or via sudo).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-format
  libgtk-3-dev libwebkit2gtk-4.1-dev libasio-dev libcurl4-openssl-dev nlohmann-json3-dev
  libsodium-dev libssl-dev libbrotli-dev libspdlog-dev libsecret-1-dev libnotify-dev
  libkeybinder-3.0-dev libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  xvfb xauth dbus dbus-x11 gnome-keyring python3 python3-dbusmock python3-gi procps
  libdbusmenu-glib-dev desktop-file-utils appstream x11-utils xdotool clang-14 libfuzzer-14-dev
  xclip python3-cryptography openbox
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "All build and test packages are installed."
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "Installing: ${missing[*]}"
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
