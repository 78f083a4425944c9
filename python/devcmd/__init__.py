"""devcmd: host interface to devices over UDP and serial, through the devcmd
library (ctypes; no compiler needed).

    import devcmd
    dev = devcmd.UdpDevice("127.0.0.1", 50100)
    body = dev.command(0x1234, b"\\x01\\x02\\x03\\x04", timeout=300, retry=2)

Every call blocks until the library returns; it runs on a worker thread, and
Ctrl-C cancels it (OperationCancel) and raises KeyboardInterrupt once the
library has returned. Arguments are checked first (devcmd.validate, the
rules of the devcmd tool): a bad one raises ValueError, OverflowError or
TypeError and nothing is sent. Calls are serialised: the library's state (the last
error, the cancel flag, the Access ID, the progress callback) is process-wide.
"""

from ._core import (
    CancelledError,
    DeviceError,
    NoResponseError,
    Progress,
    RefusedError,
    RemoteDevice,
    Result,
    SerialDevice,
    SharedAddress,
    UdpDevice,
    addresses,
    cancel,
    error_for,
    last_error,
    library_error,
    one_line,
    ports,
    set_access_id,
)
from ._lib import LibraryNotFound, where as library
from . import validate

__all__ = [
    "CancelledError",
    "DeviceError",
    "LibraryNotFound",
    "NoResponseError",
    "Progress",
    "RefusedError",
    "RemoteDevice",
    "Result",
    "SerialDevice",
    "SharedAddress",
    "UdpDevice",
    "addresses",
    "cancel",
    "error_for",
    "last_error",
    "library",
    "library_error",
    "one_line",
    "ports",
    "set_access_id",
    "validate",
]

__version__ = "0.1.0"
