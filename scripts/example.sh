#!/usr/bin/env bash
# Sets everything up, then runs the end-to-end examples.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
echo "==> examples/quickstart.py"
.venv/bin/python examples/quickstart.py
echo "==> examples/tour.py"
.venv/bin/python examples/tour.py
