#!/usr/bin/env bash
# Fuzzes one target open-ended for a bounded time, starting from its committed corpus.
#   scripts/fuzz.sh TARGET [SECONDS]    TARGET: parse_head, content_length, chunked_decoder,
#                                       connection, target, body_framing, reply_head or
#                                       h2_session
# New inputs go to build-fuzz/fuzz-scratch/TARGET (not the committed corpus); crashes, with
# the input that caused them, to tests/fuzz/artifacts/. Minimise a crash with
#   build-fuzz/tests/fuzz/fuzz_TARGET -minimize_crash=1 -max_total_time=60 CRASH_FILE
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:?usage: scripts/fuzz.sh TARGET [SECONDS]}
seconds=${2:-60}
corpus=tests/fuzz/corpus/$target
[[ -d $corpus ]] || { echo "no corpus for target: $target" >&2; exit 2; }

build=build-fuzz
# The optimisation is given each time: CI's replay configures the same folder at -O0, and
# fuzzing wants the speed of -O1.
CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
    -DVANTOR_BUILD_FUZZ=ON "-DVANTOR_SANITIZE=address,undefined" -DVANTOR_BUILD_DEMO=OFF >/dev/null
cmake --build "$build" -j 2 --target "fuzz_$target"

scratch=$build/fuzz-scratch/$target
mkdir -p "$scratch" tests/fuzz/artifacts
inputs=("$scratch" "$corpus")
[[ -d tests/fuzz/regressions/$target ]] && inputs+=("tests/fuzz/regressions/$target")

# One job only: the machine is shared. The connection target talks over loopback, so each
# input takes milliseconds; -timeout catches one that hangs the server.
exec "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -dict=tests/fuzz/http.dict \
    -max_len=8192 -timeout=20 -artifact_prefix=tests/fuzz/artifacts/ -print_final_stats=1 \
    "${inputs[@]}"
