"""The macrospace's files and the function registry's names."""

from __future__ import annotations

import ctypes
import os
from typing import Iterable

from . import _library as lib
from .errors import FunctionError, MacroError, encoded

_MACRO_NO_SUCH_NAME, _FUNCTION_NOT_REGISTERED = 2, 30
PathLike = str | bytes | os.PathLike


def _path(path: PathLike, call: str) -> bytes:
    return encoded(os.fsencode(path), MacroError, _MACRO_NO_SUCH_NAME, call)


def _names(names: Iterable[str] | None, call: str):
    """The names as the array the macrospace file exports take: (count, array), (0, None) for every macro."""
    if names is None:
        return 0, None
    encoded_names = [encoded(n, MacroError, _MACRO_NO_SUCH_NAME, call) for n in names]
    if len(encoded_names) > 0xFFFF:
        raise ValueError("at most 65,535 macro names")
    if not encoded_names:
        return 0, None
    return len(encoded_names), (ctypes.c_char_p * len(encoded_names))(*encoded_names)


def save_macros(path: PathLike, names: Iterable[str] | None = None) -> None:
    """Writes every macro (or those named; names that match nothing are ignored) with its image to
    the macrospace file ``path``.  MacroError 2 when there is nothing to save."""
    count, array = _names(names, "ZPMACROSAVE")
    code = lib.ZPMACROSAVE(count, array, _path(path, "ZPMACROSAVE"))
    if code:
        raise MacroError(code, f"ZPMACROSAVE {os.fsdecode(path)}")


def load_macros(path: PathLike, names: Iterable[str] | None = None) -> None:
    """Adds every macro of the macrospace file ``path`` (or those named).  Nothing is added when one
    of them fails (MacroError 4 when a macro to load is in the macrospace already)."""
    count, array = _names(names, "ZPMACROLOAD")
    code = lib.ZPMACROLOAD(count, array, _path(path, "ZPMACROLOAD"))
    if code:
        raise MacroError(code, f"ZPMACROLOAD {os.fsdecode(path)}")


def macro_names(path: PathLike | None = None) -> list[str]:
    """The names of the macrospace (newest first), or, given a file, the names that the macrospace
    file holds (in file order)."""
    selector = ctypes.c_uint16()
    file_name = None if path is None else _path(path, "ZPMACROSPACELIST")
    code = lib.ZPMACROSPACELIST(ctypes.byref(selector), 0, file_name)
    if code:
        raise MacroError(code, "ZPMACROSPACELIST" + ("" if path is None else f" {os.fsdecode(path)}"))
    try:
        text = ctypes.string_at(lib.ZpFarToPointer(selector.value << 16))
    finally:
        lib.DosFreeSeg(selector.value)
    return text.decode("utf-8", "surrogateescape").splitlines()


def function_registered(name: str) -> bool:
    """Whether an external function ``name`` is visible to this process."""
    try:
        code = lib.ZPFUNCTIONQUERY(encoded(name, FunctionError, _FUNCTION_NOT_REGISTERED, "ZPFUNCTIONQUERY"))
    except FunctionError:  # a name with a NUL in it, which no function has
        return False
    if code == _FUNCTION_NOT_REGISTERED:
        return False
    if code:
        raise FunctionError(code, f"ZPFUNCTIONQUERY {name}")
    return True


def deregister_function(name: str) -> None:
    """Removes the function ``name`` that this process sees (FunctionError 30 when there is none)."""
    code = lib.ZPFUNCTIONDEREGISTER(encoded(name, FunctionError, _FUNCTION_NOT_REGISTERED, "ZPFUNCTIONDEREGISTER"))
    if code:
        raise FunctionError(code, f"ZPFUNCTIONDEREGISTER {name}")
