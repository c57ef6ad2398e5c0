#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Does nothing
# when all of them are present; otherwise runs apt-get update once, then
# installs what is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates tzdata
  libcurl4-openssl-dev libxml2-dev libsqlite3-dev zlib1g-dev rapidjson-dev
  libssl-dev liblmdb-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  libmcrypt-dev
  libwxgtk3.2-dev libx11-dev xvfb xauth fonts-dejavu-core imagemagick openbox x11-utils
  locales
  rsync time openssl
  ccache dosfstools exfatprogs fusefat exfat-fuse fuse3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "deps.sh: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
