#!/usr/bin/env bash
# Runs the Python tests against a build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/asan -G Ninja -DQUANDEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DQUANDEL_BUILD_MODULE=ON >/dev/null
cmake --build build/asan -j"$(nproc)" --target quandel
# The interpreter leaks by design; huge requests must come back as MemoryError, not an abort.
export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1
export QUANDEL_SANITIZED=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
PYTHONPATH=build/asan exec python3 -m pytest -q -p no:cacheprovider tests "$@"
