#!/usr/bin/env bash
# Installs what is missing, builds the demonstration program and runs it on port 8080, serving
# web/ from the repository root. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build-release -j "$(nproc)" --target vantor_demo
exec build-release/demo/vantor_demo
