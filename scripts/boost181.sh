#!/usr/bin/env bash
# Unpacks Boost 1.81 from Debian's packages into DIR (they conflict with the 1.74 packages, so
# they are not installed), once; prints the directory of its BoostConfig.cmake.
#   scripts/boost181.sh DIR
set -euo pipefail
dir=$1
version=1.81.0
config="$dir/root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null ||
                            gcc -print-multiarch)/cmake/Boost-$version"
if [[ ! -f "$dir/root/.complete" ]]; then
    rm -rf "$dir"
    mkdir -p "$dir/debs"
    # What the framework, its tests and the examples link, with what those depend on.
    packages=(libboost1.81-dev libboost-system1.81-dev libboost-system1.81.0
              libboost-filesystem1.81-dev libboost-filesystem1.81.0
              libboost-atomic1.81-dev libboost-atomic1.81.0)
    # A machine whose packages were all there may never have fetched the package lists.
    (cd "$dir/debs" && { apt-get download -q "${packages[@]}" || { apt-get update -q &&
                                                                 apt-get download -q "${packages[@]}"; }; } >&2)
    for deb in "$dir"/debs/*.deb; do
        dpkg -x "$deb" "$dir/root"
    done
    touch "$dir/root/.complete"
fi
[[ -f "$config/BoostConfig.cmake" ]] || { echo "no BoostConfig.cmake in $config" >&2; exit 1; }
echo "$config"
