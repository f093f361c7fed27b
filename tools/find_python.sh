#!/usr/bin/env bash
# Prints the Python 3.12 interpreter to build for: python3.12 on PATH, else
# pyenv's 3.12 (installed but not selected), else the system's python3 with a
# warning on stderr.
set -uo pipefail
try() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1 && { echo "$1"; exit 0; }; }
for candidate in python3.12 /usr/bin/python3.12 /usr/local/bin/python3.12; do
  command -v "$candidate" >/dev/null 2>&1 && try "$(command -v "$candidate")"
done
root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
for candidate in "$root"/versions/3.12*/bin/python3.12; do
  [ -x "$candidate" ] && try "$candidate"
done
echo "warning: no Python 3.12 found; building for the default python3" >&2
command -v python3
