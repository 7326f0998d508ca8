#!/usr/bin/env bash
# Takes Vantor as a user would: installs it into a scratch prefix, builds the .deb, and builds
# the small consumer of tests/package four ways (find_package from the prefix, add_subdirectory,
# FetchContent, and pkg-config against the .deb unpacked into a scratch root), header-only, and
# against the compiled library from the prefix and from the .deb. Each consumer, and the
# packaged demonstration program, answers one real request on loopback.
#   scripts/package-test.sh     (test.sh runs it as its "package" step)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)
jobs=${JOBS:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

step() { echo "--- $*"; }
fail() { echo "package test failed: $*" >&2; exit 1; }

step "build and install into a scratch prefix"
# Only what the package holds: the libraries and the demonstration program. A release build of
# the whole tree (PACKAGE_BUILD, as test.sh passes its release step's) installs the very same,
# since nothing else has install rules, and is not built again.
build=${PACKAGE_BUILD:-build-package}
if [[ -z "${PACKAGE_BUILD:-}" ]]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOR_BUILD_TESTS=OFF \
        -DVANTOR_BUILD_EXAMPLES=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs"
cmake --install "$build" --prefix "$work/prefix" >/dev/null

step "the .deb"
rm -f "$build"/vantor_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/vantor_*.deb)
contents=$(dpkg-deb -c "$deb")
for file in usr/include/vantor/server.hpp usr/include/vantor/reply.hpp \
            usr/share/cmake/Vantor/VantorConfig.cmake usr/share/cmake/Vantor/VantorTargets.cmake \
            usr/share/pkgconfig/vantor.pc usr/bin/vantor_demo usr/share/vantor/demo/web/index.html \
            usr/lib/libvantor_compiled.a usr/lib/pkgconfig/vantor_compiled.pc; do
    grep -q " \./$file\$" <<<"$contents" || fail "$deb lacks /$file"
done
depends=$(dpkg-deb -f "$deb" Depends)
for package in libboost-dev libboost-system-dev libboost-filesystem libnghttp2-dev; do
    grep -q "$package" <<<"$depends" || fail "Depends lacks $package: $depends"
done
dpkg -x "$deb" "$work/root"

# The consumers are one small program each, so they are built side by side, at most $jobs at
# a time; each one's output is shown only if it fails.
consumer_builds=()
in_background() {
    local name=$1
    shift
    while (($(jobs -rp | wc -l) >= jobs)); do
        wait -n || true
    done
    step "consumer: $name"
    mkdir -p "$work/$name"
    ( "$@" >"$work/$name.log" 2>&1 && touch "$work/$name.built" ) &
    consumer_builds+=("$name")
}
consumer() {
    local name=$1
    shift
    in_background "$name" bash -c 'cmake -S tests/package -B "$0" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release "${@:2}" && cmake --build "$0" -j "$1"' "$work/$name" "$jobs" "$@"
}
# pkg_config_consumer NAME DIRECTORY PACKAGE: hello.cpp built with what pkg-config says.
pkg_config_consumer() {
    local flags
    flags=$(PKG_CONFIG_PATH="$work/root/$2" pkg-config --cflags --libs "$3")
    # shellcheck disable=SC2086  # the flags are words
    in_background "$1" c++ -std=c++17 -O2 tests/package/hello.cpp $flags -o "$work/$1/hello"
}
consumer package -DVANTOR_FROM=package "-DCMAKE_PREFIX_PATH=$work/prefix"
consumer subdirectory -DVANTOR_FROM=subdirectory "-DVANTOR_SOURCE=$source_dir"
consumer fetchcontent -DVANTOR_FROM=fetchcontent "-DVANTOR_SOURCE=$source_dir"
consumer compiled -DVANTOR_FROM=package "-DCMAKE_PREFIX_PATH=$work/prefix" \
    -DVANTOR_TARGET=Vantor::vantor_compiled
pkg_config_consumer pkgconfig usr/share/pkgconfig vantor
pkg_config_consumer pkgconfig-compiled usr/lib/pkgconfig vantor_compiled
wait
for name in "${consumer_builds[@]}"; do
    [[ -e "$work/$name.built" ]] || { cat "$work/$name.log" >&2; fail "consumer $name did not build"; }
done
# Embedded, Vantor installs nothing of its own into the consumer's prefix.
cmake --install "$work/subdirectory" --prefix "$work/subdirectory-prefix" >/dev/null
[[ ! -e "$work/subdirectory-prefix/include/vantor" ]] || fail "add_subdirectory installed Vantor"

# fetch_from_server URL COMMAND...: starts the server, prints what one request to URL gets
# (status line and header lines included), and stops the server again.
fetch_from_server() {
    local url=$1
    shift
    "$@" &
    local server=$!
    for _ in $(seq 100); do
        if curl -sSi --max-time 5 "$url" 2>/dev/null; then
            break
        fi
        sleep 0.05
    done
    kill "$server"
    wait "$server" 2>/dev/null || true
}

step "each consumer answers a request, byte for byte"
hello=$'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 22\r\n\r\nHello from a consumer\n'
port=18081
for name in package subdirectory fetchcontent compiled pkgconfig pkgconfig-compiled; do
    fetch_from_server "http://127.0.0.1:$port/hello" "$work/$name/hello" "$port" >"$work/reply"
    cmp -s "$work/reply" <(printf %s "$hello") || fail "$name answered: $(cat -A "$work/reply")"
    port=$((port + 1))
done

step "the packaged demonstration program serves its page from share/vantor/demo"
(
    cd "$work/root/usr/share/vantor/demo"
    fetch_from_server http://127.0.0.1:8080/ "$work/root/usr/bin/vantor_demo" >"$work/reply"
)
grep -q $'^HTTP/1.1 200 ' "$work/reply" || fail "the demo answered: $(head -c 200 "$work/reply")"
tail -c "$(wc -c <web/index.html)" "$work/reply" | cmp -s - web/index.html ||
    fail "the demo's / is not web/index.html"
echo "package test passed"
