#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test three times: a release build, one
# under AddressSanitizer and UndefinedBehaviorSanitizer, and one under ThreadSanitizer. A fourth
# step, "boost181", builds and runs the framework's tests and the examples against Boost 1.81
# (unpacked into the build folder, as it cannot be installed beside Debian's 1.74). A fifth
# build, with clang, builds only the fuzz targets and replays their saved inputs once each. A
# sixth step, "package", installs and packages Vantor and builds consumers against it
# (scripts/package-test.sh). The release step also builds the HTML reference of the headers.
# Each step's tests run while the next step compiles.
#   scripts/test.sh             all six steps
#   scripts/test.sh release     one of: release, asan, tsan, boost181, fuzz, package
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
builds=("${@:-release asan tsan boost181 fuzz package}")
read -r -a builds <<<"${builds[*]}"

# The sanitizer builds trade optimisation for build time: line tables only still give the
# sanitizers' reports their source lines. ThreadSanitizer's build keeps -O1, as its tests run
# several times slower at -O0; the AddressSanitizer and UBSan build compiles in half the time
# at -O0, and its tests run only a little slower.
sanitized=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
unoptimised=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG")

# A step's tests wait on deadlines and peers for most of their time, so the next step compiles
# beside them, at a lower priority, so that they still get the processor whenever they want
# it. Their report is shown whole once they end; only one step's tests run at a time.
tests_running=""
wait_for_tests() {
    [[ -n "$tests_running" ]] || return 0
    local build=$tests_running status=0
    tests_running=""
    wait "$tests_pid" || status=$?
    echo "=== $build tests ==="
    cat "build-$build/tests.log"
    if ((status != 0)); then
        echo "the $build tests failed" >&2
        exit "$status"
    fi
}
# A step that fails while tests run still shows their report, once they end.
trap 'status=$?; wait_for_tests; exit "$status"' EXIT

for build in "${builds[@]}"; do
    if [[ "$build" == package ]]; then
        # The packaged program is tried on the demo's port, which tests use too.
        wait_for_tests
        echo "=== package ==="
        # After the release step, its build holds everything the package does.
        TIMEFORMAT="the package step: %0R s, %0U s user, %0S s system"
        if [[ -n "${release_built:-}" ]]; then
            time JOBS=$jobs PACKAGE_BUILD=build-release scripts/package-test.sh
        else
            time JOBS=$jobs scripts/package-test.sh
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
            # The saved inputs are replayed once each, so the targets' speed hardly matters
            # here, and -O0 compiles in half the time (scripts/fuzz.sh builds its own at -O1).
            flags=("${unoptimised[@]}" -DCMAKE_CXX_COMPILER=clang++
                   -DVANTOR_BUILD_FUZZ=ON "-DVANTOR_SANITIZE=address,undefined"
                   -DVANTOR_BUILD_DEMO=OFF)
            targets=(--target fuzz_targets)
            tests=(--label-regex fuzz)
            ;;
        *) echo "unknown build: $build" >&2; exit 2 ;;
    esac
    echo "=== $build build ==="
    cmake -S . -B "build-$build" -G Ninja "${flags[@]}" "${linker[@]}"
    # Wall and processor time of each build and test run, for keeping CI's budget in view.
    TIMEFORMAT="the $build build: %0R s, %0U s user, %0S s system"
    time nice -n 15 cmake --build "build-$build" -j "$jobs" "${targets[@]}"
    if [[ "$build" == release ]]; then
        # The HTML reference; a public declaration without a comment fails it.
        cmake --build "build-$build" --target docs
        release_built=1
    fi
    wait_for_tests
    TIMEFORMAT="the $build tests: %0R s, %0U s user, %0S s system"
    (cd "build-$build" && time ctest --output-on-failure -j "$test_jobs" --timeout 600 "${tests[@]}") \
        >"build-$build/tests.log" 2>&1 &
    tests_pid=$!
    tests_running=$build
done
wait_for_tests
