#!/usr/bin/env bash
# Creates .venv with Python 3.12 and the pinned build and test requirements.
# A .venv of another Python (or one whose interpreter no longer runs) is
# removed and made anew; with no Python 3.12 on the machine it stops with
# find_python.sh's message and leaves .venv as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
python=$(tools/find_python.sh) || exit 1
if [ -e .venv ] && ! .venv/bin/python -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then
  was=$(.venv/bin/python -c 'import platform; print("Python " + platform.python_version())' 2>/dev/null) || was="an interpreter that does not run"
  echo ".venv holds $was, not Python 3.12: making it anew with $python" >&2
  rm -rf .venv
fi
if [ ! -x .venv/bin/python ]; then
  "$python" -m venv .venv
fi
.venv/bin/python -m pip install -q --disable-pip-version-check -r requirements.txt
touch .venv/.installed
