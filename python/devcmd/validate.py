"""The rules for what a caller passes, checked before anything reaches the
library: the same rules the `devcmd` tool applies to its command line, so
that a value the tool refuses as a usage error is refused here too, with
nothing sent.

Every check returns the value in the form the library's records take (a
parity word in capitals, a port name without "/dev/", the bytes of a hex
address) or raises: ValueError for a value outside its range, with the
argument's name first; OverflowError for a number too large for the C
field that carries it; TypeError for something that is not a number or a
text at all.
"""

from __future__ import annotations

import operator
import os
import re
from typing import Any, Optional, Tuple, Union

INT32_MAX = 2**31 - 1
UINT32_MAX = 2**32 - 1

# Command bodies: a frame carries 4 to 1440 bytes; a relayed command less,
# since its envelope takes the rest.
BODY_MIN = 4
BODY_MAX = 1440
RELAYED_BODY_MAX = 1392
VCID_MAX = 0xFFFF
BAUD_MAX = 4000000
DEVICES_MAX = 2048
PARITIES = ("NO", "EVEN", "ODD")
STOP_BITS = ("ONE", "TWO")
# SerialParam.port holds 7 characters and the terminating zero; EtherParam's
# addresses 15.
PORT_NAME_MAX = 7
COM_LAST = 255

_SEPARATORS = " \t\r\n:-,_"


def integer(value: Any, what: str, low: int, high: int, c_max: int) -> int:
    """An int in low..high; OverflowError above c_max (the C field's limit),
    ValueError elsewhere outside the range."""
    if isinstance(value, bool):
        raise TypeError(f"{what} must be an integer, not {value!r}")
    try:
        v = operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}") from None
    if v > c_max:
        raise OverflowError(f"{what} {v} does not fit its field (at most {c_max})")
    if not low <= v <= high:
        raise ValueError(f"{what} {v} is outside {low}..{high}")
    return v


def vcid(value: Any) -> int:
    """A command identifier, 0..65535."""
    return integer(value, "vcid", 0, VCID_MAX, UINT32_MAX)


def retry(value: Any) -> int:
    """Further attempts after the first: 0 or more."""
    return integer(value, "retry", 0, INT32_MAX, INT32_MAX)


def timeout(value: Any) -> int:
    """The wait of one attempt in milliseconds: 1 or more."""
    return integer(value, "timeout", 1, INT32_MAX, INT32_MAX)


def _size(data: Any, what: str) -> bytes:
    if isinstance(data, str):
        raise TypeError(f"{what} must be bytes, not str")
    # Measured before any copy: an image too large for its field is refused
    # without being read.
    with memoryview(data) as view:
        size = view.nbytes
    if size > INT32_MAX:
        raise OverflowError(f"{what} of {size} bytes does not fit its field (at most {INT32_MAX})")
    return bytes(data)


def body(data: Any, relayed: bool = False) -> bytes:
    """A command body: 4..1440 bytes, 4..1392 when relayed."""
    raw = _size(data, "body")
    high = RELAYED_BODY_MAX if relayed else BODY_MAX
    if not BODY_MIN <= len(raw) <= high:
        kind = "a relayed command body" if relayed else "a command body"
        raise ValueError(f"body of {len(raw)} bytes: {kind} is {BODY_MIN}..{high} bytes")
    return raw


def image(data: Any) -> bytes:
    """A firmware image: at least one byte, its size a signed 32-bit number."""
    raw = _size(data, "image")
    if not raw:
        raise ValueError("image is empty: a firmware image has at least one byte")
    return raw


def ipv4(value: Any, what: str) -> str:
    """A dotted IPv4 address: four decimal parts 0..255, no leading zeros.
    Host names ("localhost") are not resolved."""
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a text, not {type(value).__name__}")
    parts = value.split(".")
    if len(parts) != 4 or not all(
        p.isdigit() and p.isascii() and len(p) <= 3 and (p == "0" or p[0] != "0") and int(p) <= 255 for p in parts
    ):
        raise ValueError(f"{what} {value!r} is not a dotted IPv4 address (such as 192.168.0.10)")
    return value


def port(value: Any, what: str, zero: bool = False) -> int:
    """A UDP port: 1..65535, or 0..65535 where 0 lets the system choose."""
    if not zero and not isinstance(value, bool) and value == 0:
        raise ValueError(f"{what} 0 reaches no device; give its port (1..65535)")
    return integer(value, what, 0 if zero else 1, 65535, 65535)


def local(value: Union[None, str, Tuple[str, int]], host_addresses: Optional[Any] = None) -> Tuple[str, int]:
    """The local end of a UDP exchange: None (no bind), "IP", "IP:PORT" or
    (IP, PORT); IP must be one of the host's addresses or 0.0.0.0.
    host_addresses() lists them (when it lists none, the library decides)."""
    if value is None:
        return "", 0
    if isinstance(value, str):
        ip, sep, port_text = value.rpartition(":")
        if not sep:
            ip, port_text = value, "0"
        elif not (port_text.isdigit() and port_text.isascii()):
            raise ValueError(f"local {value!r} has no valid port (0..65535)")
        pair: Tuple[str, Any] = (ip, int(port_text))
    else:
        pair = tuple(value)  # type: ignore[assignment]
        if len(pair) != 2:
            raise ValueError(f"local {value!r} is not (ip, port)")
    ip = ipv4(pair[0], "local ip")
    p = port(pair[1], "local port", zero=True)
    if ip != "0.0.0.0" and host_addresses is not None:
        known = host_addresses()
        if known and ip not in known:
            raise ValueError(f"local ip {ip} is not an address of this host (devcmd.addresses() lists them)")
    return ip, p


def hex_bytes(value: Any, what: str, size: int) -> bytes:
    """Exactly `size` bytes: bytes, or hex text whose digit pairs may be
    separated by blanks, ':', '-', ',' or '_' and led by "0x"."""
    if not isinstance(value, str):
        raw = bytes(value)
    else:
        text = re.sub(r"0[xX]", " ", value)
        groups = [g for g in re.split(r"[ \t\r\n:,_-]+", text) if g]
        if not all(re.fullmatch(r"(?:[0-9a-fA-F]{2})+", g) for g in groups):
            raise ValueError(f"{what} {value!r} is not hex text ({size * 2} hex digits)")
        raw = bytes.fromhex("".join(groups))
    if len(raw) != size:
        raise ValueError(f"{what} {value!r} is not {size} bytes")
    return raw


def remote_address(value: Any) -> bytes:
    """The 8-byte address of a remote device."""
    return hex_bytes(value, "remote address", 8)


def mac(value: Any) -> bytes:
    """A hardware address: six hex pairs separated by ':' or '-' (one kind),
    twelve hex digits in a row, or 6 bytes."""
    if not isinstance(value, str):
        raw = bytes(value)
        if len(raw) != 6:
            raise ValueError(f"mac {value!r} is not 6 bytes")
        return raw
    text = value.strip()
    if re.fullmatch(r"[0-9a-fA-F]{12}", text):
        return bytes.fromhex(text)
    if re.fullmatch(r"[0-9a-fA-F]{2}([:-])(?:[0-9a-fA-F]{2}\1){4}[0-9a-fA-F]{2}", text):
        return bytes.fromhex(text.replace(text[2], ""))
    raise ValueError(f"mac {value!r} is not a hardware address (aa:bb:cc:dd:ee:ff)")


def devices(count: int) -> int:
    """How many devices share one address: 1..2048."""
    if not 1 <= count <= DEVICES_MAX:
        raise ValueError(f"macs: {count} devices; one address takes 1..{DEVICES_MAX}")
    return count


def serial_port(value: Any) -> str:
    """The port name SerialParam takes: "COMn" (n 1..255) or a name under
    /dev of at most 7 characters ("pts/3", "ttyUSB0", or "/dev/ttyUSB0").
    A name that is a directory under /dev is refused; one that does not
    exist is left to the library, which reports it when the port is opened."""
    if not isinstance(value, str):
        raise TypeError(f"port must be a text, not {type(value).__name__}")
    name = value[5:] if value.startswith("/dev/") else value
    if not name:
        raise ValueError(f"port {value!r} names no device")
    if not name.isascii() or "\0" in name:
        raise ValueError(f"port {value!r} is not a port name")
    com = re.fullmatch(r"[Cc][Oo][Mm]([0-9]+)", name)
    if com and (com.group(1)[0] == "0" or int(com.group(1)) > COM_LAST):
        raise ValueError(f"port {value!r}: COM ports are COM1..COM{COM_LAST}")
    if len(name) > PORT_NAME_MAX:
        raise ValueError(f"port {value!r} takes at most {PORT_NAME_MAX} characters after /dev/ (ttyUSB0, pts/3)")
    if not com and os.path.isdir(os.path.join("/dev", name)):
        raise ValueError(f"port {value!r} is a directory, not a serial device")
    return name


def baud(value: Any) -> int:
    """The line speed: 1..4000000 bits per second."""
    return integer(value, "baud", 1, BAUD_MAX, INT32_MAX)


def bits(value: Any) -> int:
    """Data bits: 7 or 8."""
    v = integer(value, "bits", 7, 8, INT32_MAX)
    return v


def _word(value: Any, what: str, words: Tuple[str, ...]) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a text, not {type(value).__name__}")
    w = value.strip().upper()
    if w not in words:
        raise ValueError(f"{what} {value!r} is not one of {', '.join(words)} (any case)")
    return w


def parity(value: Any) -> str:
    """"NO", "EVEN" or "ODD", in any case; the library takes capitals."""
    return _word(value, "parity", PARITIES)


def stop(value: Any) -> str:
    """"ONE" or "TWO", in any case."""
    return _word(value, "stop", STOP_BITS)


def access_id(value: Any) -> int:
    """An Access ID: 32 bits."""
    return integer(value, "access_id", 0, UINT32_MAX, UINT32_MAX)
