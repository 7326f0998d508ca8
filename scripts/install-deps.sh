#!/usr/bin/env bash
# Installs the Debian packages Vantor needs to build, test and benchmark. Safe to run again.
#   scripts/install-deps.sh           build and test packages
#   scripts/install-deps.sh --bench   also the load generators and peer servers for bench/
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    clang libclang-rt-14-dev lld
    libboost-dev libboost-system-dev libboost-date-time-dev libboost-filesystem-dev
    libssl-dev openssl libnghttp2-dev
    googletest libgtest-dev libgmock-dev
    curl python3 nghttp2-client python3-h2 chromium slowhttptest procps
    python3-websockets python3-wsproto nodejs node-ws
    nginx haproxy openssl systemd
    doxygen
)
if [[ "${1:-}" == "--bench" ]]; then
    packages+=(wrk nghttp2-client nginx-light h2o nodejs node-ws libbenchmark-dev valgrind strace
               iproute2 util-linux)
fi

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
    echo "All packages are installed."
    exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
    echo "Missing packages. Run as root:" >&2
    echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q "${missing[@]}"
