#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test three times: a release build, one
# under AddressSanitizer and UndefinedBehaviorSanitizer, and one under ThreadSanitizer. A fourth
# build, with clang, builds only the fuzz targets and replays their saved inputs once each. A fifth
# step, "package", installs and packages Vantor and builds consumers against it
# (scripts/package-test.sh). A sixth, "boost181", builds and runs the framework's tests and the
# examples against Boost 1.81 (unpacked into the build folder, as it cannot be installed beside
# Debian's 1.74). The release step also builds the HTML reference of the headers.
#   scripts/test.sh             all six steps
#   scripts/test.sh release     one of: release, asan, tsan, fuzz, package, boost181
#   JOBS=N scripts/test.sh      at most N compiles and N tests at a time, in every step
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# As many compiles as there are cores, but no more than the memory takes: a sanitizer build's
# compile needs up to about 1.2 GB, and a compile killed for memory fails the run. The tests
# need little memory, and most of their time they wait on a deadline or a peer: two per core
# (at most four more than the cores) finish in two thirds of the time of one per core.
cores=$(nproc)
available_mb=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)
memory_jobs=$((available_mb / 1200))
jobs=${JOBS:-$((cores < memory_jobs ? cores : memory_jobs))}
jobs=$((jobs > 0 ? jobs : 1))
test_jobs=${JOBS:-$((cores * 2 < cores + 4 ? cores * 2 : cores + 4))}
# LLVM's linker links the tests in half the time of the system's.
linker=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld)
builds=("${@:-release asan tsan fuzz package boost181}")
read -r -a builds <<<"${builds[*]}"

# The sanitizer builds trade optimisation for build time: line tables only still give the
# sanitizers' reports their source lines. ThreadSanitizer's build keeps -O1, as its tests run
# several times slower at -O0; the AddressSanitizer and UBSan build compiles in half the time
# at -O0, and its tests run only a little slower.
sanitized=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
unoptimised=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG")

for build in "${builds[@]}"; do
    if [[ "$build" == package ]]; then
        echo "=== package ==="
        # After the release step, its build holds everything the package does.
        if [[ -n "${release_built:-}" ]]; then
            JOBS=$jobs PACKAGE_BUILD=build-release scripts/package-test.sh
        else
            JOBS=$jobs scripts/package-test.sh
        fi
        continue
    fi
    targets=()
    tests=()
    case "$build" in
        release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
        boost181)
            boost=$(scripts/boost181.sh "build-$build/boost")
            # It checks that the code builds and behaves the same on the newer Boost; -O1 builds
            # in two thirds of the time, and the release step covers the full optimisation.
            flags=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG"
                   -DVANTOR_BUILD_DEMO=OFF "-DBoost_DIR=$boost" "-DCMAKE_PREFIX_PATH=${boost%/lib/*}")
            ;;
        asan) flags=("${unoptimised[@]}" "-DVANTOR_SANITIZE=address,undefined") ;;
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
    cmake -S . -B "build-$build" -G Ninja "${flags[@]}" "${linker[@]}"
    cmake --build "build-$build" -j "$jobs" "${targets[@]}"
    (cd "build-$build" && ctest --output-on-failure -j "$test_jobs" --timeout 600 "${tests[@]}")
    if [[ "$build" == release ]]; then
        # The HTML reference; a public declaration without a comment fails it.
        cmake --build "build-$build" --target docs
        release_built=1
    fi
done
