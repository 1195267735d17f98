# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
"""ZPK from Python: pack tracker modules into tunes of a shared sample
library and rebuild them, and read the files of a packed folder.

A thin layer over the C interface of libZPKDLL (zpk.h), through ctypes.
The library is found by the ZPK_LIBRARY environment variable (a path), then
beside an installed module (the path the install wrote), then by
ctypes.util.find_library("ZPKDLL").

    import zpk
    with zpk.Session() as s:
        s.set_library_name("samples.zrb")
        tune = s.encode(open("song.it", "rb").read(), "song.it")
        s.save_library("samples.zrb")
        module = s.decode(tune)

    with zpk.Folder("packed") as folder:
        for entry in folder:
            if entry.kind != "folder":
                data = folder.read(entry.path)

Failures raise zpk.Error, whose status is a zpk_status number (ZPK_ERROR_*
below) and whose words say what failed.  A Session is for one thread at a
time; a Folder may be read by many threads at once (the calls release the
interpreter lock), and closed once none is reading it.
"""

import ctypes
import ctypes.util
import os
from typing import Iterator, NamedTuple, Optional, Union

__all__ = ["Error", "Session", "Folder", "Entry", "Description", "describe", "version"]

Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# The statuses of zpk.h.
ZPK_OK = 0
ZPK_ERROR_ARGUMENT = 1
ZPK_ERROR_OUT_OF_MEMORY = 2
ZPK_ERROR_UNKNOWN_TYPE = 3
ZPK_ERROR_BAD_MODULE = 4
ZPK_ERROR_BAD_TUNE = 5
ZPK_ERROR_NO_LIBRARY = 6
ZPK_ERROR_LIBRARY_UNREADABLE = 7
ZPK_ERROR_LIBRARY_DAMAGED = 8
ZPK_ERROR_LIBRARY_MISMATCH = 9
ZPK_ERROR_WRONG_PASSWORD = 10
ZPK_ERROR_CANNOT_WRITE = 11
ZPK_ERROR_LIBRARY_CHANGED = 12
ZPK_ERROR_UNKNOWN_DATA = 13
ZPK_ERROR_INTERNAL = 14
ZPK_ERROR_NO_FOLDER = 15
ZPK_ERROR_FOLDER_DAMAGED = 16
ZPK_ERROR_NOT_RECORDED = 17
ZPK_ERROR_FILE_DAMAGED = 18

_TYPES = {0: None, 1: "IT", 2: "XM", 3: "S3M", 4: "MOD"}
_KINDS = {1: "module", 2: "tune", 3: "library"}
_ENTRY_KINDS = {1: "module", 2: "file", 3: "folder"}


class _Description(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int), ("type", ctypes.c_int), ("title", ctypes.c_char * 64),
                ("samples", ctypes.c_uint32), ("library_name", ctypes.c_char * 32)]


class _Entry(ctypes.Structure):
    _fields_ = [("path", ctypes.c_char_p), ("kind", ctypes.c_int), ("size", ctypes.c_uint64),
                ("has_mode", ctypes.c_int), ("mode", ctypes.c_uint32),
                ("has_mtime", ctypes.c_int), ("mtime_ns", ctypes.c_int64),
                ("type", ctypes.c_int), ("title", ctypes.c_char_p)]


def _installed_library() -> Optional[str]:
    try:
        from . import _installed  # written by the install: the library's path from here
    except ImportError:
        return None
    return os.path.normpath(os.path.join(os.path.dirname(__file__), _installed.LIBRARY))


def _load() -> ctypes.CDLL:
    path = os.environ.get("ZPK_LIBRARY") or _installed_library() or ctypes.util.find_library("ZPKDLL")
    if not path:
        raise ImportError("libZPKDLL not found: set ZPK_LIBRARY to its path")
    lib = ctypes.CDLL(path)
    P, S, I = ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int
    out, size_out = ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_size_t)
    for name, result, arguments in [
            ("zpk_status_string", ctypes.c_char_p, [I]),
            ("zpk_session_new", P, []),
            ("zpk_session_free", None, [P]),
            ("zpk_session_error", ctypes.c_char_p, [P]),
            ("zpk_session_set_password", I, [P, ctypes.c_char_p]),
            ("zpk_session_use_library_file", I, [P, ctypes.c_char_p]),
            ("zpk_session_use_library_memory", I, [P, ctypes.c_char_p, S]),
            ("zpk_session_set_library_name", I, [P, ctypes.c_char_p]),
            ("zpk_session_save_library", I, [P, ctypes.c_char_p, I]),
            ("zpk_encode", I, [P, ctypes.c_char_p, S, ctypes.c_char_p, out, size_out]),
            ("zpk_decode", I, [P, ctypes.c_char_p, S, out, size_out]),
            ("zpk_free", None, [P]),
            ("zpk_describe", I, [ctypes.c_char_p, S, ctypes.POINTER(_Description)]),
            ("zpk_version_string", ctypes.c_char_p, [])]:
        function = getattr(lib, name)
        function.restype, function.argtypes = result, arguments
    # The folders are in libZPKDLL.so where it is built with SQLite.
    if hasattr(lib, "zpk_folder_open"):
        for name, result, arguments in [
                ("zpk_folder_open", P, [ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(I)]),
                ("zpk_folder_count", S, [P]),
                ("zpk_folder_entry", I, [P, S, ctypes.POINTER(_Entry)]),
                ("zpk_folder_read", I, [P, ctypes.c_char_p, out, size_out]),
                ("zpk_folder_close", None, [P]),
                ("zpk_folder_error", ctypes.c_char_p, [])]:
            function = getattr(lib, name)
            function.restype, function.argtypes = result, arguments
    return lib


_lib = _load()


def _words(text: Optional[bytes]) -> str:
    return os.fsdecode(text or b"")


class Error(Exception):
    """A call of the library failed: status is its zpk_status, words what
    failed, on which file, and why (or the status's name when it gave none)."""

    def __init__(self, status: int, words: str = ""):
        self.status = status
        self.status_string = _words(_lib.zpk_status_string(status))
        self.words = words or self.status_string
        super().__init__(self.words)


def _taken(data: ctypes.c_void_p, size: ctypes.c_size_t) -> bytes:
    """The bytes of a block the library handed out, which is freed."""
    try:
        return ctypes.string_at(data, size.value) if size.value else b""
    finally:
        _lib.zpk_free(data)


class Session:
    """A library, a password and the words of the last failure (zpk.h's
    zpk_session): one thread at a time.  A context manager that frees the
    session at its end (close() does too); nothing is saved unless
    save_library is called."""

    def __init__(self):
        self._s = _lib.zpk_session_new()
        if not self._s:
            raise MemoryError("no session")

    def close(self) -> None:
        if self._s:
            _lib.zpk_session_free(self._s)
            self._s = None

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exception) -> None:
        self.close()

    def __del__(self):
        self.close()

    def _check(self, status: int) -> None:
        if status != ZPK_OK:
            raise Error(status, _words(_lib.zpk_session_error(self._session())))

    def _session(self):
        if not self._s:
            raise ValueError("the session is closed")
        return self._s

    def set_password(self, password: Union[str, bytes]) -> None:
        self._check(_lib.zpk_session_set_password(self._session(), os.fsencode(password)))

    def use_library_file(self, path: Path) -> None:
        self._check(_lib.zpk_session_use_library_file(self._session(), os.fsencode(path)))

    def use_library_memory(self, data: bytes) -> None:
        data = bytes(data)
        self._check(_lib.zpk_session_use_library_memory(self._session(), data, len(data)))

    def set_library_name(self, name: str) -> None:
        self._check(_lib.zpk_session_set_library_name(self._session(), os.fsencode(name)))

    def save_library(self, path: Path, compressed: bool = False) -> None:
        self._check(_lib.zpk_session_save_library(self._session(), os.fsencode(path),
                                                  1 if compressed else 0))

    def encode(self, module: bytes, name: str) -> bytes:
        """The packed tune of module, whose type name's extension gives."""
        module = bytes(module)
        data, size = ctypes.c_void_p(), ctypes.c_size_t()
        self._check(_lib.zpk_encode(self._session(), module, len(module), os.fsencode(name),
                                    ctypes.byref(data), ctypes.byref(size)))
        return _taken(data, size)

    def decode(self, tune: bytes) -> bytes:
        """The module of tune, rebuilt byte for byte from the library in use."""
        tune = bytes(tune)
        data, size = ctypes.c_void_p(), ctypes.c_size_t()
        self._check(_lib.zpk_decode(self._session(), tune, len(tune), ctypes.byref(data),
                                    ctypes.byref(size)))
        return _taken(data, size)


class Entry(NamedTuple):
    """One file or folder a packed folder records.  kind is "module",
    "file" or "folder"; mode and mtime_ns are None where not recorded; type
    is a module's "IT", "XM", "S3M" or "MOD" (None otherwise); title a
    module's title, its bytes as Latin-1."""
    path: str
    kind: str
    size: int
    mode: Optional[int]
    mtime_ns: Optional[int]
    type: Optional[str]
    title: str


def _folder_error(status: int) -> Error:
    return Error(status, _words(_lib.zpk_folder_error()))


class Folder:
    """A packed folder, read only (zpk.h's zpk_folder): its records as
    listed when it was opened (len, iteration, indexing give Entry values)
    and read(path) for the bytes of one recorded file.  A context manager
    that closes it at its end (close() does too)."""

    def __init__(self, path: Path, password: Optional[Union[str, bytes]] = None):
        if not hasattr(_lib, "zpk_folder_open"):
            raise Error(ZPK_ERROR_INTERNAL, "this libZPKDLL has no packed folders (built without SQLite)")
        status = ctypes.c_int()
        self._f = _lib.zpk_folder_open(os.fsencode(path),
                                       None if password is None else os.fsencode(password),
                                       ctypes.byref(status))
        if not self._f:
            raise _folder_error(status.value)

    def close(self) -> None:
        if getattr(self, "_f", None):
            _lib.zpk_folder_close(self._f)
            self._f = None

    def __enter__(self) -> "Folder":
        return self

    def __exit__(self, *exception) -> None:
        self.close()

    def __del__(self):
        self.close()

    def _folder(self):
        if not self._f:
            raise ValueError("the folder is closed")
        return self._f

    def __len__(self) -> int:
        return _lib.zpk_folder_count(self._folder())

    def __getitem__(self, index: int) -> Entry:
        if index < 0:
            index += len(self)
        if not 0 <= index < len(self):
            raise IndexError("no entry at that index")
        e = _Entry()
        status = _lib.zpk_folder_entry(self._folder(), index, ctypes.byref(e))
        if status != ZPK_OK:
            raise _folder_error(status)
        return Entry(os.fsdecode(e.path), _ENTRY_KINDS[e.kind], e.size,
                     e.mode if e.has_mode else None, e.mtime_ns if e.has_mtime else None,
                     _TYPES.get(e.type), e.title.decode("latin-1"))

    def __iter__(self) -> Iterator[Entry]:
        return (self[i] for i in range(len(self)))

    def read(self, path: Union[str, bytes]) -> bytes:
        """The bytes of the file recorded at path, rebuilt and checked."""
        data, size = ctypes.c_void_p(), ctypes.c_size_t()
        status = _lib.zpk_folder_read(self._folder(), os.fsencode(path), ctypes.byref(data),
                                      ctypes.byref(size))
        if status != ZPK_OK:
            raise _folder_error(status)
        return _taken(data, size)


class Description(NamedTuple):
    """What describe tells: kind "module", "tune" or "library"; a module's
    type (the one a tune holds), None for a library; the title; samples (a
    library's entries); the library a tune names ("" otherwise)."""
    kind: str
    type: Optional[str]
    title: str
    samples: int
    library_name: str


def describe(data: bytes) -> Description:
    """What the bytes are, from their contents alone."""
    data = bytes(data)
    d = _Description()
    status = _lib.zpk_describe(data, len(data), ctypes.byref(d))
    if status != ZPK_OK:
        raise Error(status)
    return Description(_KINDS[d.kind], _TYPES.get(d.type), d.title.decode("latin-1"), d.samples,
                       os.fsdecode(d.library_name))


def version() -> str:
    """The version of the library loaded, "1.1.0"."""
    return _words(_lib.zpk_version_string())
