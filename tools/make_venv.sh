#!/usr/bin/env bash
# Creates .venv with Python 3.12 and the pinned build and test requirements.
set -euo pipefail
cd "$(dirname "$0")/.."
python=$(tools/find_python.sh)
if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; sys.exit(0)' 2>/dev/null; then
  rm -rf .venv
  "$python" -m venv .venv
fi
.venv/bin/python -m pip install -q --disable-pip-version-check -r requirements.txt
touch .venv/.installed
