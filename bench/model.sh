#!/usr/bin/env bash
# Builds the benchmarks and times the main road with one worker and with all of them.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DQUANDEL_BUILD_BENCH=ON -DQUANDEL_BUILD_MODULE=OFF >/dev/null
cmake --build build/bench -j"$(nproc)" --target model >/dev/null
QUANDEL_NUM_THREADS=1 build/bench/model
build/bench/model | tail -n +2
