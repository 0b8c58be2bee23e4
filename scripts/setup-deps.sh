#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and benchmarks with.
# A no-op when everything is already present.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config git curl
    qt6-base-dev
    libarchive-dev
    libcurl4-openssl-dev
    libssl-dev openssl
    libsqlite3-dev sqlite3
    nlohmann-json3-dev
    libcli11-dev
    libcpp-httplib-dev
    libgtest-dev libgmock-dev googletest
    libbenchmark-dev
    fonts-dejavu-core
    hwdata
    7zip
    osslsigncode
    clang libclang-rt-14-dev clang-format
    nginx-light
    libmicrohttpd-dev
    wrk apache2-utils
    xvfb trayer x11-utils
    tmux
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

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
