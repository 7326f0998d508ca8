#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test three times: a release build, one
# under AddressSanitizer and UndefinedBehaviorSanitizer, and one under ThreadSanitizer.
#   scripts/test.sh             all three builds
#   scripts/test.sh release     one of: release, asan, tsan
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
builds=("${@:-release asan tsan}")
read -r -a builds <<<"${builds[*]}"

for build in "${builds[@]}"; do
    case "$build" in
        release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
        asan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DVANTOR_SANITIZE=address,undefined") ;;
        tsan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOR_SANITIZE=thread) ;;
        *) echo "unknown build: $build" >&2; exit 2 ;;
    esac
    echo "=== $build build ==="
    cmake -S . -B "build-$build" -G Ninja "${flags[@]}"
    cmake --build "build-$build" -j "$jobs"
    ctest --test-dir "build-$build" --output-on-failure -j "$jobs" --timeout 600
done
