#!/usr/bin/env bash
# Prints the Python 3.12 interpreter to build for: python3.12 on PATH, else
# /usr/bin/python3.12, else /usr/local/bin/python3.12, else pyenv's 3.12
# (installed but not selected). An interpreter counts only if it is 3.12 and
# has the venv module (ensurepip) and the headers the extension compiles
# against. With none, it says what to install on stderr and exits 1: the
# module is never built for another Python.
set -uo pipefail

probe='
import importlib.util, os, sys, sysconfig
if sys.version_info[:2] != (3, 12):
    print("is Python %d.%d, not 3.12" % sys.version_info[:2]); sys.exit(1)
if importlib.util.find_spec("ensurepip") is None or importlib.util.find_spec("venv") is None:
    print("has no venv module (install python3.12-venv)"); sys.exit(1)
if not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")):
    print("has no headers (install python3.12-dev)"); sys.exit(1)
'

tried=()
rejected=()
try() {
  local python=$1 seen why
  for seen in "${tried[@]+"${tried[@]}"}"; do [ "$seen" = "$python" ] && return; done
  tried+=("$python")
  if why=$("$python" -c "$probe" 2>/dev/null); then
    echo "$python"
    exit 0
  fi
  rejected+=("$python ${why:-does not run}")
}

for candidate in python3.12 /usr/bin/python3.12 /usr/local/bin/python3.12; do
  path=$(command -v "$candidate" 2>/dev/null) && try "$path"
done
root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
for candidate in "$root"/versions/3.12*/bin/python3.12; do
  [ -x "$candidate" ] && try "$candidate"
done

{
  echo "Python 3.12 not found: install python3.12, python3.12-venv and python3.12-dev"
  echo "(apt-get install python3.12 python3.12-venv python3.12-dev where the distribution offers"
  echo "them; Debian 12 does not, so there use 'pyenv install 3.12'), or put a python3.12 on PATH."
  echo "Looked for python3.12 on PATH, /usr/bin/python3.12, /usr/local/bin/python3.12 and"
  echo "$root/versions/3.12*/bin/python3.12."
  for r in "${rejected[@]+"${rejected[@]}"}"; do echo "  found $r"; done
} >&2
exit 1
