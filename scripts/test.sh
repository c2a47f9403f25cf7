#!/usr/bin/env bash
# Runs every test: C++ unit tests (plain and under ASan+UBSan) and the Python suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

PY=.venv/bin/python
CMAKE=.venv/bin/cmake
CTEST=.venv/bin/ctest
JOBS=$(nproc)

for variant in release asan; do
  dir=build/test-$variant
  extra=()
  [ "$variant" = asan ] && extra=(-DDARUD_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
  echo "==> C++ tests ($variant)"
  "$CMAKE" -S . -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" -DDARUD_BUILD_TESTS=ON \
    -DDARUD_BUILD_PYTHON=OFF "${extra[@]}" >/dev/null
  "$CMAKE" --build "$dir" -j "$JOBS"
  ASAN_OPTIONS=detect_leaks=1 "$CTEST" --test-dir "$dir" --output-on-failure
done

echo "==> Python tests"
# Run from darud/tests so the installed extension, not the source folder, is imported.
(cd darud/tests && ../../.venv/bin/pytest -q -p no:cacheprovider .)
