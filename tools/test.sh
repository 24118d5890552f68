#!/usr/bin/env bash
# Installs what the build and the tests need, then runs every test: the C++ core under CTest and the
# Python surface under pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -f /usr/include/gtest/gtest.h ]; then
    if [ "$(id -u)" = 0 ]; then apt-get update -qq && apt-get install -y -qq libgtest-dev; \
    else sudo apt-get update -qq && sudo apt-get install -y -qq libgtest-dev; fi
fi

python3 -m pip install -q "scikit-build-core>=0.10" cmake ninja
python3 -m pip install -q --no-build-isolation ".[test]"

cmake -S . -B build/tests -G Ninja -DQUANDEL_BUILD_TESTS=ON -DQUANDEL_BUILD_MODULE=OFF >/dev/null
cmake --build build/tests -j"$(nproc)"

# Results must not depend on the machine: each suite runs at the default worker count (one per
# processor the process may use, or QUANDEL_NUM_THREADS as the caller set it) and again at counts
# that split the work unevenly or exceed the processors.
for workers in default 1 13 64; do
    echo "== C++ tests, $workers workers"
    if [ "$workers" = default ]; then
        ctest --test-dir build/tests --output-on-failure -j"$(nproc)"
    else
        QUANDEL_NUM_THREADS=$workers ctest --test-dir build/tests --output-on-failure -j"$(nproc)"
    fi
done

# Run pytest from the tests folder so that the installed module is imported, not the source tree.
echo "== Python tests, 16 workers"
QUANDEL_NUM_THREADS=16 python3 -m pytest -q tests
echo "== Python tests, default workers"
python3 -m pytest -q tests
