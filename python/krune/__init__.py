"""Kestrune: an embedded database engine for market data.

    import krune
    k = krune.Kestrune()
    k.init()
    print(k.execute("CREATE DATABASE shop;"))
"""
import sys as _sys

from ._build_info import PYTHON_VERSION as _BUILT_FOR

if _sys.version_info[:2] != _BUILT_FOR:
    raise ImportError(
        "krune was built for Python %d.%d but this interpreter is Python %d.%d"
        % (_BUILT_FOR + tuple(_sys.version_info[:2]))
    )

from ._krune import Kestrune  # noqa: E402

__all__ = ["Kestrune"]
