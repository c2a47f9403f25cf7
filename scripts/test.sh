#!/usr/bin/env bash
# Runs every test: C++ unit tests (plain and under ASan+UBSan), the Python suite
# against the installed module, and the Python suite again against a module
# built with ASan+UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

PY=$PWD/.venv/bin/python
CMAKE=.venv/bin/cmake
CTEST=.venv/bin/ctest
JOBS=$(nproc)

for variant in release asan; do
  dir=build/test-$variant
  extra=(-DDARUD_BUILD_PYTHON=OFF)
  [ "$variant" = asan ] && extra=(-DDARUD_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDARUD_BUILD_PYTHON=ON
    -DPython_EXECUTABLE="$PY")
  echo "==> C++ tests ($variant)"
  "$CMAKE" -S . -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" -DDARUD_BUILD_TESTS=ON \
    "${extra[@]}" >/dev/null
  "$CMAKE" --build "$dir" -j "$JOBS"
  ASAN_OPTIONS=detect_leaks=1 "$CTEST" --test-dir "$dir" --output-on-failure
done

# Run from darud/tests so the built extension, not the source folder, is imported.
cd darud/tests
echo "==> Python tests (ASan+UBSan module)"
asan_runtime="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD="$asan_runtime" PYTHONPATH="$PWD/../../build/test-asan/darud" \
  "$PY" -c 'import darud, sys; sys.exit(0 if "test-asan" in darud.__file__ else "sanitized module not picked up")'
ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD="$asan_runtime" PYTHONPATH="$PWD/../../build/test-asan/darud" \
  ../../.venv/bin/pytest -q -p no:cacheprovider -m "not host_memory" .

echo "==> Python tests (installed module)"
../../.venv/bin/pytest -q -p no:cacheprovider .
