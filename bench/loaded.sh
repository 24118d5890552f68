#!/usr/bin/env bash
# The main road (bench/model) with one worker and with all, while as many busy processes as there are
# processors compete for them. Pass the build directory of the benchmarks (default build/bench).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
cmake --build "$build" --target model >/dev/null
busy=()
trap 'kill "${busy[@]}" 2>/dev/null || true' EXIT
for _ in $(seq "$(nproc)"); do
    (while :; do :; done) &
    busy+=($!)
done
sleep 1
echo "with $(nproc) busy processes:"
QUANDEL_NUM_THREADS=1 "$build/model"
"$build/model" | tail -n +2
