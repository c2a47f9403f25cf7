#!/usr/bin/env bash
# Installs what darud needs on a fresh machine, builds it into .venv.
set -euo pipefail
cd "$(dirname "$0")/.."

log() { printf '==> %s\n' "$*" >&2; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# System packages: a C++23 compiler, zlib and GoogleTest.
need=()
for pkg in g++ zlib1g-dev libgtest-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  log "installing Debian packages: ${need[*]}"
  as_root apt-get update -qq
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq "${need[@]}" >/dev/null
fi

# A Python 3.13 or newer; `python3.13` may be a pyenv shim that refuses
# unless PYENV_VERSION names it.
is_new_enough() {
  "$1" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 13) else 1)' >/dev/null 2>&1
}
find_python() {
  local c
  if [ -n "${PYTHON:-}" ] && is_new_enough "$PYTHON"; then echo "$PYTHON"; return; fi
  for c in /usr/bin/python3.13 /usr/local/bin/python3.13 /usr/bin/python3.14 /usr/local/bin/python3.14; do
    if [ -x "$c" ] && is_new_enough "$c"; then echo "$c"; return; fi
  done
  if command -v pyenv >/dev/null 2>&1; then
    local v
    for v in $(pyenv versions --bare 2>/dev/null | grep -E '^3\.(1[3-9]|[2-9][0-9])(\.|$)' | sort -rV); do
      c="$(pyenv root)/versions/$v/bin/python3"
      if [ -x "$c" ] && is_new_enough "$c"; then echo "$c"; return; fi
    done
  fi
  for c in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.1[3-9]*/bin/python3; do
    if [ -x "$c" ] && is_new_enough "$c"; then echo "$c"; return; fi
  done
  for c in python3.13 python3.14 python3; do
    if command -v "$c" >/dev/null 2>&1; then
      if is_new_enough "$c"; then command -v "$c"; return; fi
      if PYENV_VERSION=3.13 is_new_enough "$c"; then
        PYENV_VERSION=3.13 "$c" -c 'import sys; print(sys.executable)'; return
      fi
    fi
  done
  return 1
}

if [ ! -x .venv/bin/python ] || ! is_new_enough .venv/bin/python; then
  PY=$(find_python) || { echo "error: no Python 3.13 or newer found (set PYTHON=/path/to/python3.13)" >&2; exit 1; }
  log "creating .venv with $PY"
  rm -rf .venv
  if ! "$PY" -m venv .venv >/dev/null 2>&1; then
    # Debian ships venv support for its own interpreters separately.
    rm -rf .venv
    minor=$("$PY" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')
    log "installing python$minor-venv"
    as_root apt-get update -qq
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq "python$minor-venv" >/dev/null
    "$PY" -m venv .venv
  fi
fi

log "installing Python build and test tools"
.venv/bin/python -m pip install -q --disable-pip-version-check scikit-build-core cmake ninja pytest

log "building and installing darud"
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation .
