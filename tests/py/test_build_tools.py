"""The build's choice of interpreter: tools/find_python.sh finds Python 3.12
in its search order or stops with a message naming what to install, and the
entry points that go through .venv (make, tools/make_venv.sh) stop with it
before installing anything or touching an existing .venv.

Each case runs the scripts with a PATH and a PYENV_ROOT of its own, so the
machine's own Python 3.12 is hidden unless the case puts it in place. A
python3.12 in /usr/bin or /usr/local/bin cannot be hidden that way: the cases
that need it hidden are skipped on such a machine."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
MAKE = shutil.which("make")
FIXED_PLACES = ("/usr/bin/python3.12", "/usr/local/bin/python3.12")
needs_hidden_312 = pytest.mark.skipif(
    any(os.path.exists(p) for p in FIXED_PLACES),
    reason="a python3.12 in /usr/bin or /usr/local/bin cannot be hidden from the search")

# The interpreter these tests run on is a 3.12 with venv and headers (the
# module was built with it); outside a venv this is the interpreter itself.
REAL_312 = os.path.realpath(getattr(sys, "_base_executable", sys.executable))


def other_python():
    """A working interpreter of a version other than 3.12, or None."""
    for name in ("/usr/bin/python3", "python3.11", "python3.13", "python3.10", "python3"):
        found = shutil.which(name)
        if not found:
            continue
        proc = subprocess.run(
            [found, "-c", "import sys; print(sys.version_info[:2] != (3, 12)); print(sys.executable)"],
            capture_output=True, text=True)
        lines = proc.stdout.split()
        if proc.returncode == 0 and lines and lines[0] == "True":
            return os.path.realpath(lines[1])
    return None


OTHER = other_python()
needs_other = pytest.mark.skipif(OTHER is None, reason="no Python other than 3.12 on this machine")


class Place:
    """A PATH directory and a PYENV_ROOT under tmp_path, empty at first."""

    def __init__(self, tmp_path):
        self.tmp = tmp_path
        self.bin = tmp_path / "bin"
        self.pyenv = tmp_path / "pyenv"
        self.bin.mkdir()
        (self.pyenv / "versions").mkdir(parents=True)

    def link(self, where, target):
        """Puts `target` at bin/python3.12, bin/python3 or a pyenv version;
        returns the path the search should name for it."""
        if where.startswith("pyenv:"):
            path = self.pyenv / "versions" / where.split(":", 1)[1] / "bin" / "python3.12"
            path.parent.mkdir(parents=True)
        else:
            path = self.bin / where
        if target == "broken":
            path.write_text("#!/bin/sh\nexit 127\n")
            path.chmod(0o755)
        else:
            path.symlink_to(target)
        return str(path)

    def env(self):
        # /usr/bin and /bin stay for bash, env and make's helpers; a python3.12
        # there makes the hiding cases skip (see needs_hidden_312).
        return {"PATH": "%s:/usr/bin:/bin" % self.bin, "PYENV_ROOT": str(self.pyenv),
                "HOME": str(self.tmp), "LANG": "C.UTF-8"}


def find_python(place):
    return subprocess.run(["/bin/bash", str(ROOT / "tools" / "find_python.sh")],
                          env=place.env(), capture_output=True, text=True, timeout=60)


def assert_stop_message(text):
    assert "Python 3.12 not found: install python3.12, python3.12-venv and python3.12-dev" in text
    assert "apt-get install python3.12 python3.12-venv python3.12-dev" in text
    assert "put a python3.12 on PATH" in text


# ---------------------------------------------------------------------------
# find_python.sh


@needs_hidden_312
@needs_other
@pytest.mark.parametrize("links, rejected", [
    pytest.param([("python3", "other")], [],
                 id="only-another-python3"),
    pytest.param([("python3.12", "other")], [("python3.12", "is Python 3.")],
                 id="python3.12-on-PATH-is-another-version"),
    pytest.param([("pyenv:3.12.9", "other")], [("pyenv:3.12.9", "is Python 3.")],
                 id="pyenv-3.12-holds-another-version"),
    pytest.param([("python3.12", "broken"), ("pyenv:3.12.0", "broken")],
                 [("python3.12", "does not run"), ("pyenv:3.12.0", "does not run")],
                 id="python3.12-that-does-not-run"),
])
def test_find_python_stops_without_3_12(tmp_path, links, rejected):
    place = Place(tmp_path)
    named = {where: place.link(where, OTHER if target == "other" else target)
             for where, target in links}
    proc = find_python(place)
    assert proc.returncode == 1
    assert proc.stdout == ""
    assert_stop_message(proc.stderr)
    assert str(place.pyenv) in proc.stderr
    for where, why in rejected:
        assert "found %s %s" % (named[where], why) in proc.stderr


@pytest.mark.parametrize("links, chosen", [
    pytest.param([("python3.12", "real")], "python3.12", id="on-PATH"),
    pytest.param([("python3.12", "broken"), ("pyenv:3.12.4", "real")], "pyenv:3.12.4",
                 id="pyenv-when-the-PATH-one-does-not-run", marks=needs_hidden_312),
    pytest.param([("pyenv:3.12.4", "real"), ("python3.12", "real")], "python3.12",
                 id="PATH-before-pyenv"),
])
def test_find_python_search_order(tmp_path, links, chosen):
    place = Place(tmp_path)
    named = {where: place.link(where, REAL_312 if target == "real" else target)
             for where, target in links}
    proc = find_python(place)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == named[chosen] + "\n"


# ---------------------------------------------------------------------------
# make and make_venv.sh


def project_copy(tmp_path):
    """The files the venv step uses, in a directory of their own; its
    install_deps.sh only leaves a mark that it ran."""
    copy = tmp_path / "project"
    (copy / "tools").mkdir(parents=True)
    for name in ("Makefile", "requirements.txt"):
        shutil.copy2(ROOT / name, copy / name)
    for name in ("find_python.sh", "make_venv.sh"):
        shutil.copy2(ROOT / "tools" / name, copy / "tools" / name)
    deps = copy / "tools" / "install_deps.sh"
    deps.write_text("#!/bin/sh\ntouch \"$(dirname \"$0\")/../deps-ran\"\n")
    deps.chmod(0o755)
    return copy


@needs_hidden_312
@needs_other
@pytest.mark.parametrize("command", [
    pytest.param([MAKE, "--no-print-directory", "venv"], id="make-venv"),
    pytest.param([MAKE, "--no-print-directory", "build"], id="make-build"),
    pytest.param(["tools/make_venv.sh"], id="make_venv.sh"),
])
@pytest.mark.parametrize("venv", ["none", "other-python"])
def test_venv_entry_points_stop_without_3_12(tmp_path, command, venv):
    place = Place(tmp_path)
    place.link("python3", OTHER)
    copy = project_copy(tmp_path)
    if venv == "other-python":
        # A .venv of another Python, marked installed after its requirements:
        # the stamp alone must not let the build go on.
        (copy / ".venv" / "bin").mkdir(parents=True)
        (copy / ".venv" / "bin" / "python").symlink_to(OTHER)
        (copy / ".venv" / ".installed").touch()
    before = sorted(str(p.relative_to(copy)) for p in copy.rglob("*"))
    proc = subprocess.run(command, cwd=copy, env=place.env(), capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode != 0
    assert_stop_message(proc.stderr)
    assert not (copy / "deps-ran").exists()
    assert sorted(str(p.relative_to(copy)) for p in copy.rglob("*")) == before
