"""Kestrune: an embedded database engine for market data.

    import krune
    k = krune.Kestrune()
    k.init()
    print(k.execute("CREATE DATABASE shop;"))

The readers take a working directory's files as they are, with no engine:

    krune.read_table(workdir, "shop", "items")   # pyarrow.Table of the live rows
    krune.read_ticks(workdir, "shop", "ticks")   # pyarrow.Table of the batch records

and replay recorded ticks through the live indicators and strategies:

    res = krune.replay((workdir, "shop", "ticks"), indicators=[("sma", ["20"], 0, 1)],
                       strategies=[("basic", ["10120"], 1)])
"""
import sys as _sys

from ._build_info import PYTHON_VERSION as _BUILT_FOR

if _sys.version_info[:2] != _BUILT_FOR:
    raise ImportError(
        "krune was built for Python %d.%d but this interpreter is Python %d.%d"
        % (_BUILT_FOR + tuple(_sys.version_info[:2]))
    )

from ._krune import Kestrune  # noqa: E402

__all__ = ["Kestrune", "ReadError", "read_table", "read_ticks", "replay", "sweep"]

_READERS = {"read_table": "readers", "read_ticks": "readers", "ReadError": "files",
            "replay": "backtest", "sweep": "backtest"}


def __getattr__(name):
    # The readers bring in numpy and pyarrow: loaded on first use, so that a
    # process that only runs the engine does not pay for them.
    if name in _READERS:
        import importlib
        value = getattr(importlib.import_module("." + _READERS[name], __name__), name)
        globals()[name] = value
        return value
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
