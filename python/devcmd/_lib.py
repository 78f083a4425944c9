"""Loading the devcmd library and declaring its C interface for ctypes.

The library is looked for, in this order:

1. the path in the environment variable ``DEVCMD_LIBRARY``;
2. a copy beside this package (``libdevcmd.so*`` or ``devcmd.dll`` in the
   package folder);
3. the system's loader (``libdevcmd.so.0`` / ``libdevcmd.so``, ``devcmd.dll``,
   or what ``ctypes.util.find_library("devcmd")`` names).
"""

from __future__ import annotations

import ctypes
import ctypes.util
import glob
import os
import sys
import threading
from typing import List, Optional, Tuple

c_int = ctypes.c_int
c_int32 = ctypes.c_int32
c_int64 = ctypes.c_int64
c_uint16 = ctypes.c_uint16
c_uint32 = ctypes.c_uint32
c_char_p = ctypes.c_char_p
c_void_p = ctypes.c_void_p
c_ubyte_p = ctypes.POINTER(ctypes.c_ubyte)


class CmdReq(ctypes.Structure):
    _fields_ = [
        ("vcid", c_uint32),
        ("cmd", c_ubyte_p),
        ("cmdLen", c_int32),
        ("resp", c_ubyte_p),
        ("respLen", c_int32),
        ("retry", c_int32),
        ("timeout", c_int32),
        ("reserved", c_uint32),
    ]


class MacAddr(ctypes.Structure):
    _fields_ = [("addr", ctypes.c_ubyte * 6)]


class ParaCmdReq(ctypes.Structure):
    _fields_ = [
        ("vcid", c_uint32),
        ("cmd", c_ubyte_p),
        ("cmdLen", c_int32),
        ("respList", ctypes.POINTER(c_ubyte_p)),
        ("respLenList", ctypes.POINTER(c_int32)),
        ("retry", c_int32),
        ("timeout", c_int32),
        ("reserved", c_uint32),
        ("count", c_int32),
        ("macList", ctypes.POINTER(ctypes.POINTER(MacAddr))),
        ("resultList", ctypes.POINTER(c_int32)),
    ]


class SerialParam(ctypes.Structure):
    _fields_ = [
        ("port", ctypes.c_char * 8),
        ("baudRate", c_int32),
        ("byteSize", c_int32),
        ("parity", ctypes.c_char * 8),
        ("stopBits", ctypes.c_char * 8),
    ]


class EtherParam(ctypes.Structure):
    _fields_ = [
        ("localIp", ctypes.c_char * 16),
        ("localPort", c_uint16),
        ("remoteIp", ctypes.c_char * 16),
        ("remotePort", c_uint16),
    ]


class RemoteAddr(ctypes.Structure):
    _fields_ = [("addr", ctypes.c_ubyte * 8), ("status", ctypes.c_ubyte)]


class FirmUpProgress(ctypes.Structure):
    _fields_ = [
        ("size", c_uint32),
        ("devices", c_int32),
        ("bytesDone", c_int64),
        ("bytesTotal", c_int64),
        ("segment", c_int32),
        ("segments", c_int32),
        ("chunk", c_int32),
        ("chunks", c_int32),
        ("resends", c_int32),
        ("targets", c_int32),
    ]


# The library's calling convention (DEVCMD_CALL in devcmd.h): stdcall in the
# 32-bit Windows DLL, which is what WinDLL and WINFUNCTYPE call; on 64-bit
# Windows they are the same as CDLL and CFUNCTYPE.
if sys.platform == "win32":
    _Library = ctypes.WinDLL
    _FUNCTYPE = ctypes.WINFUNCTYPE
else:
    _Library = ctypes.CDLL
    _FUNCTYPE = ctypes.CFUNCTYPE

ProgressCallback = _FUNCTYPE(None, ctypes.POINTER(FirmUpProgress), c_void_p)
# The null callback, which turns reporting off.
NO_PROGRESS = ctypes.cast(0, ProgressCallback)

# Layout pins of the records, as the C header has them.
assert ctypes.sizeof(EtherParam) == 36
assert ctypes.sizeof(SerialParam) == 32
assert ctypes.sizeof(RemoteAddr) == 9
assert ctypes.sizeof(FirmUpProgress) == 48
assert ctypes.sizeof(CmdReq) == (48 if ctypes.sizeof(c_void_p) == 8 else 32)

_PROTOTYPES = {
    "GetErr": (c_char_p, []),
    "OperationCancel": (None, []),
    "AccessIdSetup": (c_uint32, [ctypes.POINTER(c_uint32)]),
    "ChkEther": (c_int, [c_void_p]),
    "ChkSerial": (c_int, [c_void_p]),
    "CmdSerial": (c_int, [ctypes.POINTER(CmdReq), ctypes.POINTER(SerialParam)]),
    "CmdEther": (c_int, [ctypes.POINTER(CmdReq), ctypes.POINTER(EtherParam)]),
    "ParaCmdEther": (c_int, [ctypes.POINTER(ParaCmdReq), ctypes.POINTER(EtherParam)]),
    "RemoteEther": (
        c_int,
        [ctypes.POINTER(CmdReq), ctypes.POINTER(EtherParam), ctypes.POINTER(RemoteAddr)],
    ),
    "RemoteSerial": (
        c_int,
        [ctypes.POINTER(CmdReq), ctypes.POINTER(SerialParam), ctypes.POINTER(RemoteAddr)],
    ),
    "FirmUp": (c_int, [ctypes.POINTER(CmdReq), ctypes.POINTER(EtherParam)]),
    "RemoteFirmUp": (
        c_int,
        [ctypes.POINTER(CmdReq), ctypes.POINTER(EtherParam), ctypes.POINTER(RemoteAddr)],
    ),
    "ParaFirmUp": (c_int, [ctypes.POINTER(ParaCmdReq), ctypes.POINTER(EtherParam)]),
    "FirmUpSerial": (c_int, [ctypes.POINTER(CmdReq), ctypes.POINTER(SerialParam)]),
    "RemoteFirmUpSerial": (
        c_int,
        [ctypes.POINTER(CmdReq), ctypes.POINTER(SerialParam), ctypes.POINTER(RemoteAddr)],
    ),
    "FirmUpProgressSetup": (None, [ProgressCallback, c_void_p]),
}


def _candidates() -> List[Tuple[str, str]]:
    """(how, what) pairs in the order they are tried."""
    out: List[Tuple[str, str]] = []
    env = os.environ.get("DEVCMD_LIBRARY")
    if env:
        out.append(("DEVCMD_LIBRARY", env))
        return out
    here = os.path.dirname(os.path.abspath(__file__))
    names = ["devcmd.dll"] if sys.platform == "win32" else ["libdevcmd.so", "libdevcmd.so.*"]
    for pattern in names:
        for path in sorted(glob.glob(os.path.join(here, pattern))):
            out.append(("package", path))
    if sys.platform == "win32":
        out.append(("system", "devcmd.dll"))
    else:
        out.append(("system", "libdevcmd.so.0"))
        out.append(("system", "libdevcmd.so"))
    found = ctypes.util.find_library("devcmd")
    if found:
        out.append(("system", found))
    return out


class LibraryNotFound(OSError):
    """The devcmd library could not be loaded from any of the places tried."""


_lock = threading.Lock()
_loaded: Optional[ctypes.CDLL] = None
_where: Optional[Tuple[str, str]] = None


def load() -> ctypes.CDLL:
    """The library, loaded on first use."""
    global _loaded, _where
    with _lock:
        if _loaded is not None:
            return _loaded
        tried = []
        for how, what in _candidates():
            try:
                if sys.platform == "win32" and how == "system":
                    # The classic search order (the program's folder, the
                    # system folders, PATH), not only the safe default dirs.
                    lib = _Library(what, winmode=0)
                else:
                    lib = _Library(what)
            except OSError as e:
                tried.append(f"{how}: {what} ({e})")
                continue
            for name, (restype, argtypes) in _PROTOTYPES.items():
                fn = getattr(lib, name)
                fn.restype = restype
                fn.argtypes = argtypes
            _loaded = lib
            _where = (how, getattr(lib, "_name", what))
            return lib
        raise LibraryNotFound(
            "the devcmd library was not found; set DEVCMD_LIBRARY to its path. Tried: "
            + "; ".join(tried)
        )


def where() -> Tuple[str, str]:
    """How the library was found ("DEVCMD_LIBRARY", "package" or "system") and its name."""
    load()
    assert _where is not None
    return _where
