#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test three times: a release build, one
# under AddressSanitizer and UndefinedBehaviorSanitizer, and one under ThreadSanitizer. A fourth
# build, with clang, builds only the fuzz targets and replays their saved inputs once each. A fifth
# step, "package", installs and packages Vantor and builds consumers against it
# (scripts/package-test.sh). The release step also builds the HTML reference of the headers.
#   scripts/test.sh             all five steps
#   scripts/test.sh release     one of: release, asan, tsan, fuzz, package
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
builds=("${@:-release asan tsan fuzz package}")
read -r -a builds <<<"${builds[*]}"

# The sanitizer builds trade optimisation for build time: -O1 with line tables only still gives
# the sanitizers' reports their source lines, and builds in less than half the time.
sanitized=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")

for build in "${builds[@]}"; do
    if [[ "$build" == package ]]; then
        echo "=== package ==="
        JOBS=$jobs scripts/package-test.sh
        continue
    fi
    targets=()
    tests=()
    case "$build" in
        release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
        asan) flags=("${sanitized[@]}" "-DVANTOR_SANITIZE=address,undefined") ;;
        tsan) flags=("${sanitized[@]}" -DVANTOR_SANITIZE=thread) ;;
        fuzz)
            flags=("${sanitized[@]}" -DCMAKE_CXX_COMPILER=clang++
                   -DVANTOR_BUILD_FUZZ=ON "-DVANTOR_SANITIZE=address,undefined"
                   -DVANTOR_BUILD_DEMO=OFF)
            targets=(--target fuzz_targets)
            tests=(--label-regex fuzz)
            ;;
        *) echo "unknown build: $build" >&2; exit 2 ;;
    esac
    echo "=== $build build ==="
    cmake -S . -B "build-$build" -G Ninja "${flags[@]}"
    cmake --build "build-$build" -j "$jobs" "${targets[@]}"
    (cd "build-$build" && ctest --output-on-failure -j "$jobs" --timeout 600 "${tests[@]}")
    if [[ "$build" == release ]]; then
        # The HTML reference; a public declaration without a comment fails it.
        cmake --build "build-$build" --target docs
    fi
done
