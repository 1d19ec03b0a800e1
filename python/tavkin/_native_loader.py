"""Loads ``tavkin._native``, the package's compiled module, from the library file that
also holds the C exports and the ``velmarinthos_tavkin`` module. A wheel carries that one
file under the ``velmarinthos_tavkin`` name, so no finder meets ``tavkin._native``: the
loader finds the file without importing ``velmarinthos_tavkin`` and imports the module
from it with CPython's own extension loader, once per interpreter. The file is mapped once,
so the native API, the ctypes layer and any other user of the exports in the process
share the library's tables (contexts, compressors, fusion states)."""
from __future__ import annotations

import importlib.machinery
import importlib.util
import sys

NAME = __package__ + "._native"


def _library_path() -> str:
    found = importlib.util.find_spec("velmarinthos_tavkin")
    if found is None or not found.has_location or found.origin is None:
        raise ImportError("the velmarinthos_tavkin library file is not on sys.path", name="velmarinthos_tavkin")
    return found.origin


LIBRARY_PATH: str = _library_path()


def load():
    if NAME in sys.modules:
        return sys.modules[NAME]
    loader = importlib.machinery.ExtensionFileLoader(NAME, LIBRARY_PATH)
    located = importlib.util.spec_from_file_location(NAME, LIBRARY_PATH, loader=loader)
    module = importlib.util.module_from_spec(located)
    sys.modules[NAME] = module
    try:
        loader.exec_module(module)
    except BaseException:
        del sys.modules[NAME]
        raise
    return module
