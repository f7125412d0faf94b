#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need.
# Only what is missing is installed; apt-get update runs only when needed.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libcurl4-openssl-dev libcpp-httplib-dev
  libsqlite3-dev sqlite3 libicu-dev libre2-dev libssl-dev openssl
  libzstd-dev libzip-dev libbrotli-dev libpoppler-cpp-dev libfmt-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libayatana-appindicator3-dev libkeybinder-3.0-dev libnotify-dev
  libsecret-1-dev libsecret-tools gnome-keyring dbus dbus-x11
  libx11-dev libxcb1-dev libxrandr-dev libpng-dev
  libtesseract-dev libleptonica-dev tesseract-ocr-eng
  libavahi-client-dev
  xvfb xauth xdotool unzip
  nodejs npm chromium
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# node and npm may come from outside Debian's packages; accept working tools.
filtered=()
for p in "${missing[@]}"; do
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
    npm) command -v npm >/dev/null 2>&1 && continue ;;
  esac
  filtered+=("$p")
done

if [ ${#filtered[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${filtered[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${filtered[@]}"
