#!/usr/bin/env bash
# Measures Vantor beside nginx and a Boost.Beast server, all serving the same bytes, in one
# run: builds in release, then runs bench/compare.py in a private network namespace, with the
# servers pinned to the same cores and the load generators to others, and prints medians and
# ratios to nginx for every row, then the targets beside what was measured.
#   bench/run.sh           five interleaved rounds of 5 s per row, callgrind and strace
#                          profiles (about 15 minutes); results in build-bench/results/
#   bench/run.sh --smoke   one round of 1 s per row and tiny profiles; fails only when a row
#                          gave no figure (CI runs this)
#   bench/run.sh --save    a full run whose results replace bench/results.md and results.svg
# Further options go to compare.py (--rounds N, --seconds S, --idle N). To write a report again
# from a run's figures: python3 bench/compare.py --report bench/results.json --out DIR
set -euo pipefail
cd "$(dirname "$0")/.."

options=()
out=build-bench/results
command="bench/run.sh"
for option in "$@"; do
    case "$option" in
        --save) out=bench ;;
        *) options+=("$option") ;;
    esac
    command+=" $option"
done

scripts/install-deps.sh --bench
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOR_BUILD_BENCH=ON \
    -DVANTOR_BUILD_TESTS=OFF -DVANTOR_BUILD_DEMO=ON >/dev/null
cmake --build build-bench -j "${BENCH_BUILD_JOBS:-6}" >/dev/null

# The namespace has only its own loopback, so no port meets another program's; ten thousand
# idle connections need as many descriptors on each side.
unshare -n bash -c '
    set -euo pipefail
    ip link set lo up
    ulimit -Hn 65536 2>/dev/null || true
    ulimit -n "$(ulimit -Hn)"
    exec python3 bench/compare.py "$@"
' bench --build build-bench --out "$out" --command "$command" "${options[@]}"

if [[ " ${options[*]} " != *" --smoke "* ]]; then
    echo
    echo "Micro-benchmarks:"
    build-bench/bench/vantor_micro_bench --benchmark_min_time=0.2
fi
