#!/usr/bin/env bash
# Measures Vantor beside nginx and a Boost.Beast server, all serving the same bytes, in one
# run: builds in release, then runs bench/compare.py in a private network namespace, with the
# servers pinned to the same cores and the load generators to others, and prints medians and
# ratios to nginx for every row, then the targets beside what was measured. The HTTP/2 rows
# put h2load against nginx and h2o; the WebSocket echo rows put bench/ws_load.cpp against
# Vantor's /ws, a plain Beast echo server and Node's ws. The static rows put the static-directory
# helper beside nginx, the same files under /static/.
#   bench/run.sh           five interleaved rounds of 5 s per row, callgrind and strace
#                          profiles (about 15 minutes); results in build-bench/results/
#   bench/run.sh --smoke   one round of 1 s per row and tiny profiles; fails only when a row
#                          gave no figure (CI runs this)
#   bench/run.sh --save    a full run whose results replace bench/results.md and results.svg
#   bench/run.sh --baseline REV
#                          also builds revision REV (any git revision) the same way, from a
#                          copy under build-bench/baseline/, and measures its bench server and
#                          demo as a fourth server, "Vantor before", in every row and profile,
#                          with a ratio "Vantor / before"; combines with the options above
#                          (a full run takes a third longer)
#   bench/run.sh --only ws
#                          only that group of rows (http1, h2, ws or static; repeat for more)
#   bench/run.sh --vantor-h2
#                          Vantor's h2 in the HTTP/2 rows too, once the framework serves it
# Further options go to compare.py (--rounds N, --seconds S, --idle N). To write a report again
# from a run's figures: python3 bench/compare.py --report bench/results.json --out DIR
set -euo pipefail
cd "$(dirname "$0")/.."

options=()
out=build-bench/results
command="bench/run.sh"
baseline=""
while (($#)); do
    case "$1" in
        --save) out=bench ;;
        --baseline)
            [[ $# -ge 2 ]] || { echo "bench/run.sh: --baseline needs a git revision" >&2; exit 2; }
            baseline="$2"
            command+=" $1"
            shift
            ;;
        *) options+=("$1") ;;
    esac
    command+=" $1"
    shift
done

# Both builds take the same options, so that the two Vantors differ only in their sources. The
# examples are left out: nothing here runs them. JOBS, as for scripts/test.sh, bounds the build.
configure_and_build() {
    local source="$1" build="$2"
    shift 2
    # An earlier revision may not know VANTOR_BENCH_SMOKE; it is OFF there anyway.
    cmake -S "$source" -B "$build" -G Ninja --no-warn-unused-cli -DCMAKE_BUILD_TYPE=Release \
        -DVANTOR_BUILD_BENCH=ON -DVANTOR_BUILD_TESTS=OFF -DVANTOR_BUILD_DEMO=ON \
        -DVANTOR_BUILD_EXAMPLES=OFF "-DVANTOR_BENCH_SMOKE=$smoke" >/dev/null
    cmake --build "$build" -j "${BENCH_BUILD_JOBS:-${JOBS:-6}}" "$@" >/dev/null
}

scripts/install-deps.sh --bench
# BENCH_BUILD names a release build of this tree to add the benchmarks to, instead of a build of
# their own (CI passes the one its tests used, so that nothing is compiled twice).
bench_build=${BENCH_BUILD:-build-bench}
# A smoke run measures nothing, so its programs are built for a short build (see
# bench/CMakeLists.txt).
smoke=OFF
[[ " ${options[*]-} " != *" --smoke "* ]] || smoke=ON
if [[ -n "${BENCH_BUILD:-}" ]]; then
    cmake -S . -B "$bench_build" -DVANTOR_BUILD_BENCH=ON -DVANTOR_BUILD_DEMO=ON \
        "-DVANTOR_BENCH_SMOKE=$smoke" >/dev/null
    cmake --build "$bench_build" -j "${BENCH_BUILD_JOBS:-${JOBS:-6}}" --target vantor_demo \
        vantor_bench_server vantor_micro_bench vantor_beast_server vantor_ws_load \
        vantor_ws_echo_server >/dev/null
else
    configure_and_build . "$bench_build"
fi

if [[ -n "$baseline" ]]; then
    revision="$(git rev-parse --verify --quiet "$baseline^{commit}")" ||
        { echo "bench/run.sh: $baseline is no git revision" >&2; exit 2; }
    for needed in bench/bench_server.cpp demo/main.cpp; do
        git cat-file -e "$revision:$needed" 2>/dev/null ||
            { echo "bench/run.sh: $baseline has no bench server to measure ($needed is missing)" >&2
              exit 2; }
    done
    # One copy per revision, kept, so that a second run rebuilds nothing; extracted aside and
    # then moved, so that an interrupted extraction is never taken for a copy.
    baseline_dir="build-bench/baseline/${revision:0:12}"
    if [[ ! -d "$baseline_dir/source" ]]; then
        rm -rf "$baseline_dir/source.partial"
        mkdir -p "$baseline_dir/source.partial"
        git archive "$revision" | tar -x -C "$baseline_dir/source.partial"
        mv "$baseline_dir/source.partial" "$baseline_dir/source"
    fi
    configure_and_build "$baseline_dir/source" "$baseline_dir/build" \
        --target vantor_bench_server vantor_demo
    options+=(--baseline "$baseline_dir/build" --baseline-revision "$baseline (${revision:0:12})")
fi

# The namespace has only its own loopback, so no port meets another program's; ten thousand
# idle connections need as many descriptors on each side.
unshare -n bash -c '
    set -euo pipefail
    ip link set lo up
    ulimit -Hn 65536 2>/dev/null || true
    ulimit -n "$(ulimit -Hn)"
    exec python3 bench/compare.py "$@"
' bench --build "$bench_build" --out "$out" --command "$command" "${options[@]}"

if [[ " ${options[*]} " != *" --smoke "* ]]; then
    echo
    echo "Micro-benchmarks:"
    "$bench_build"/bench/vantor_micro_bench --benchmark_min_time=0.2
fi
