"""Devices, results and errors over the library's C interface."""

from __future__ import annotations

import asyncio
import ctypes
import threading
from dataclasses import dataclass
from typing import Any, Callable, List, Optional, Sequence, Tuple, TypeVar, Union

from . import _lib, validate

T = TypeVar("T")

CANCELLED = 91001
NO_RESPONSE = 90017
# The device answered and refused: a firmware chunk it did not accept, a
# relay whose remote status stayed non-zero.
REFUSED = (90062, 90072)

# Answers of up to this many bytes are taken (a UDP frame's body is at most
# 1440 bytes, a relayed one less; serial ones fit as well).
_RESP_CAPACITY = 4096

# Library state is process-wide (the last error, the cancel flag, the
# progress callback): one call at a time, and the error text read before the
# next call may replace it.
_call_lock = threading.RLock()
# Set on the thread that runs a library call, for its length: the progress
# callback runs there and must not start another call.
_inside = threading.local()


def _refuse_nested() -> None:
    if getattr(_inside, "call", False):
        raise RuntimeError("devcmd: no library call from a progress callback (devcmd.cancel() only)")


# The thread inside a library call (under _call_lock), so that a Ctrl-C
# cancels that call and never one that another thread started after it.
_owner_lock = threading.Lock()
_owner: Optional[int] = None


class _Abandoned(Exception):
    """The caller gave up (Ctrl-C, a cancelled task) while this call waited
    for the lock: it never starts."""


class _Serialised:
    """The lock of the library's process-wide state, for one call. On a
    worker whose caller may give up, the wait for the lock ends when it does."""

    def __enter__(self) -> None:
        global _owner
        _refuse_nested()
        abort: Optional[threading.Event] = getattr(_inside, "abort", None)
        if abort is None:
            _call_lock.acquire()
        else:
            while not _call_lock.acquire(timeout=0.02):
                if abort.is_set():
                    raise _Abandoned()
            if abort.is_set():
                _call_lock.release()
                raise _Abandoned()
        _inside.call = True
        with _owner_lock:
            _owner = threading.get_ident()

    def __exit__(self, *exc: Any) -> None:
        global _owner
        with _owner_lock:
            _owner = None
        _inside.call = False
        _call_lock.release()


def _cancel_call_of(ident: Optional[int]) -> None:
    """OperationCancel, when the thread `ident` is inside a library call."""
    with _owner_lock:
        if ident is not None and _owner == ident:
            cancel()


def one_line(message: str) -> str:
    """A library message for display on one line: some end in a line feed
    or hold one ("%s is not Available\\n"); those become blanks, and the
    blanks at the end go."""
    return " ".join(message.replace("\r", "\n").split("\n")).rstrip()


class DeviceError(Exception):
    """A failure the library reported: its code and its message. `message`
    is the library's text exactly (it may end in a line feed); str() shows it
    on one line with the code."""

    def __init__(self, code: int, message: str) -> None:
        super().__init__(f"{one_line(message)} (code {code})")
        self.code = code
        self.message = message


class NoResponseError(DeviceError):
    """No answer within the time-out and the retries (90017)."""


class RefusedError(DeviceError):
    """The device answered and refused (90062 a firmware chunk, 90072 a relay status)."""


class CancelledError(DeviceError):
    """The operation was cancelled (91001)."""


def error_for(code: int, message: str) -> DeviceError:
    """The DeviceError subclass that fits `code`."""
    if code == NO_RESPONSE:
        return NoResponseError(code, message)
    if code in REFUSED:
        return RefusedError(code, message)
    if code == CANCELLED:
        return CancelledError(code, message)
    return DeviceError(code, message)


CANCELLED_MESSAGE = "Operation cancelled"


def _last_message() -> str:
    raw: Optional[bytes] = _lib.load().GetErr()
    return raw.decode("latin-1") if raw else ""


def _message_for(rc: int) -> str:
    """The text of the failure `rc` that a call just returned. A cancel
    records only its code in the library, whose message still tells the
    failure before it."""
    return CANCELLED_MESSAGE if rc == CANCELLED else _last_message()


# The failure of the last command or upload this package ran, None after
# one that succeeded (process-wide, as the library's own state is).
_last_failure: Optional[DeviceError] = None


def _outcome(error: Optional[DeviceError]) -> Optional[DeviceError]:
    global _last_failure
    _last_failure = error
    return error


def _raise_for(rc: int) -> None:
    err = _outcome(error_for(rc, _message_for(rc)) if rc != 0 else None)
    if err is not None:
        raise err


@dataclass(frozen=True)
class Progress:
    """Where an upload stands, after each chunk exchange."""

    done: int  # image bytes accepted
    total: int  # image bytes of the whole upload
    segment: int  # 1-based
    segments: int
    chunk: int  # chunk exchanges completed, 1-based
    chunks: int  # chunk exchanges of the whole upload
    resends: int  # requests sent again so far
    devices: int  # devices still taking part
    targets: int  # devices addressed


def _progress_of(p: "ctypes._Pointer[_lib.FirmUpProgress]") -> Progress:
    # Only the fields the library filled (its record may be shorter or
    # longer than this one).
    rec = _lib.FirmUpProgress()
    n = min(int(p.contents.size), ctypes.sizeof(rec))
    ctypes.memmove(ctypes.addressof(rec), p, n)
    return Progress(
        done=rec.bytesDone,
        total=rec.bytesTotal,
        segment=rec.segment,
        segments=rec.segments,
        chunk=rec.chunk,
        chunks=rec.chunks,
        resends=rec.resends,
        devices=rec.devices,
        targets=rec.targets,
    )


def cancel() -> None:
    """Asks the running operation to stop (OperationCancel)."""
    _lib.load().OperationCancel()


def _in_worker(fn: Callable[[], T]) -> T:
    """Runs fn on a worker thread while this thread waits. Ctrl-C while it
    runs cancels the operation, waits for the library to return, and then
    raises KeyboardInterrupt; a call still waiting for the lock then never
    starts."""
    _refuse_nested()
    box: List[Any] = []
    done = threading.Event()
    abort = threading.Event()

    def work() -> None:
        _inside.abort = abort
        try:
            box.append((True, fn()))
        except BaseException as e:  # handed to the waiting thread
            box.append((False, e))
        finally:
            done.set()

    worker = threading.Thread(target=work, name="devcmd-call", daemon=True)
    interrupted = False
    # The wait is on an Event of its own: an interrupted Thread.join() may
    # take the thread for finished while it still runs.
    while True:
        try:
            if not interrupted and worker.ident is None:
                worker.start()
            if done.wait(0.05 if interrupted else 0.5):
                break
            if interrupted:
                # An operation re-arms the flag when it starts: repeat until
                # it has seen one.
                _cancel_call_of(worker.ident)
        except KeyboardInterrupt:
            interrupted = True
            abort.set()
            if worker.ident is None:
                break
            _cancel_call_of(worker.ident)
    if interrupted:
        raise KeyboardInterrupt
    ok, value = box[0]
    if not ok:
        raise value
    return value  # type: ignore[no-any-return]


async def _in_thread(fn: Callable[[], T]) -> T:
    """The asyncio form: fn on a thread; a cancelled task cancels the operation
    and waits for the library to return before it lets go (a call still
    waiting for the lock never starts)."""
    _refuse_nested()
    loop = asyncio.get_running_loop()
    ident: List[int] = []
    abort = threading.Event()

    def run() -> T:
        ident.append(threading.get_ident())
        _inside.abort = abort
        try:
            return fn()
        finally:
            _inside.abort = None

    fut = loop.run_in_executor(None, run)
    try:
        return await asyncio.shield(fut)
    except asyncio.CancelledError:
        abort.set()
        while not fut.done():
            _cancel_call_of(ident[0] if ident else None)
            await asyncio.wait({fut}, timeout=0.05)
        # The call's own outcome (most often its CancelledError) is
        # superseded by the task's cancellation: taken, so that asyncio
        # does not report it as never retrieved.
        if not fut.cancelled():
            fut.exception()
        raise


def _bytes_buffer(data: bytes) -> "ctypes.Array[ctypes.c_ubyte]":
    buf = (ctypes.c_ubyte * max(len(data), 1))()
    ctypes.memmove(buf, data, len(data))
    return buf


def _uptr(buf: "ctypes.Array[ctypes.c_ubyte]") -> Any:
    return ctypes.cast(buf, _lib.c_ubyte_p)


class _Upload:
    """The progress callback of one upload, set for its duration."""

    def __init__(self, progress: Optional[Callable[[Progress], Any]]) -> None:
        self.user = progress
        self.error: Optional[BaseException] = None
        self.last: Optional[Progress] = None
        self.c_callback = _lib.ProgressCallback(self._called)

    def _called(self, p: Any, _context: Any) -> None:
        if self.error is not None:
            return
        self.last = _progress_of(p)
        if self.user is None:
            return
        try:
            self.user(self.last)
        except BaseException as e:  # the upload stops, the caller gets it
            self.error = e
            cancel()

    def run(self, call: Callable[[], int], always: bool = False) -> int:
        lib = _lib.load()
        if self.user is None and not always:
            return call()
        lib.FirmUpProgressSetup(self.c_callback, None)
        try:
            return call()
        finally:
            lib.FirmUpProgressSetup(_lib.NO_PROGRESS, None)


class _Single:
    """What the single-device carriers share: command() and firmup()."""

    _relayed = False

    def _exchange(self, req: Any) -> int:
        raise NotImplementedError

    def _upload(self, req: Any) -> int:
        raise NotImplementedError

    def _command(self, vcid: int, body: bytes, timeout: int, retry: int) -> bytes:
        data = _bytes_buffer(body)
        resp = (ctypes.c_ubyte * (_RESP_CAPACITY + 1))()
        req = _lib.CmdReq(vcid, _uptr(data), len(body), _uptr(resp), _RESP_CAPACITY, retry, timeout, 0)
        with _Serialised():
            rc = self._exchange(req)
            _raise_for(rc)
        return bytes(resp[: max(0, min(req.respLen, _RESP_CAPACITY))])

    def _firmup(
        self,
        vcid: int,
        image: bytes,
        timeout: int,
        retry: int,
        progress: Optional[Callable[[Progress], Any]],
    ) -> bytes:
        data = _bytes_buffer(image)
        resp = (ctypes.c_ubyte * (_RESP_CAPACITY + 1))()
        req = _lib.CmdReq(vcid, _uptr(data), len(image), _uptr(resp), _RESP_CAPACITY, retry, timeout, 0)
        up = _Upload(progress)
        with _Serialised():
            rc = up.run(lambda: self._upload(req))
            err = _outcome(error_for(rc, _message_for(rc)) if rc != 0 else None)
        if up.error is not None:
            raise up.error
        if err is not None:
            raise err
        return bytes(resp[: max(0, min(req.respLen, _RESP_CAPACITY))])

    def command(self, vcid: int, body: bytes, *, timeout: int = 1000, retry: int = 2) -> bytes:
        """Sends one command; returns the response body (its status byte first).
        timeout: milliseconds per attempt; retry: further attempts."""
        args = _command_args(vcid, body, timeout, retry, self._relayed)
        return _in_worker(lambda: self._command(*args))

    def firmup(
        self,
        vcid: int,
        image: bytes,
        *,
        timeout: int = 1000,
        retry: int = 2,
        progress: Optional[Callable[[Progress], Any]] = None,
    ) -> bytes:
        """Uploads a firmware image; returns the answer to its last chunk.
        progress(p) is called after each chunk exchange, on the upload's
        thread; it may call devcmd.cancel() but no other devcmd function."""
        args = _upload_args(vcid, image, timeout, retry)
        return _in_worker(lambda: self._firmup(*args, progress))

    async def command_async(self, vcid: int, body: bytes, *, timeout: int = 1000, retry: int = 2) -> bytes:
        """command() for asyncio: runs on a thread; cancelling the task cancels it."""
        args = _command_args(vcid, body, timeout, retry, self._relayed)
        return await _in_thread(lambda: self._command(*args))

    async def firmup_async(
        self,
        vcid: int,
        image: bytes,
        *,
        timeout: int = 1000,
        retry: int = 2,
        progress: Optional[Callable[[Progress], Any]] = None,
    ) -> bytes:
        """firmup() for asyncio."""
        args = _upload_args(vcid, image, timeout, retry)
        return await _in_thread(lambda: self._firmup(*args, progress))


def _command_args(vcid: int, body: bytes, timeout: int, retry: int, relayed: bool) -> Tuple[int, bytes, int, int]:
    """A command's arguments, checked before anything is sent."""
    return (validate.vcid(vcid), validate.body(body, relayed), validate.timeout(timeout), validate.retry(retry))


def _upload_args(vcid: int, image: bytes, timeout: int, retry: int) -> Tuple[int, bytes, int, int]:
    return (validate.vcid(vcid), validate.image(image), validate.timeout(timeout), validate.retry(retry))


def _ether_param(ip: str, port: int, local: Union[None, str, "tuple[str, int]"]) -> Any:
    remote_ip = validate.ipv4(ip, "ip")
    remote_port = validate.port(port, "port")
    local_ip, local_port = validate.local(local, addresses)
    return _lib.EtherParam(local_ip.encode("ascii"), local_port, remote_ip.encode("ascii"), remote_port)


class _Attached(_Single):
    """A device attached to the host, which can relay to remote ones."""

    _param: Any  # the carrier's record: an EtherParam or a SerialParam

    def remote(self, address: Union[bytes, str]) -> "RemoteDevice":
        """The remote device with this 8-byte address, relayed through this one."""
        return RemoteDevice(self, validate.remote_address(address))


class UdpDevice(_Attached):
    """A device reached over UDP at ip:port, optionally from local=(ip, port) or local="ip"."""

    def __init__(self, ip: str, port: int, local: Union[None, str, "tuple[str, int]"] = None) -> None:
        self._param = _ether_param(ip, port, local)
        self.ip = ip
        self.port = port

    def __repr__(self) -> str:
        return f"UdpDevice({self.ip!r}, {self.port})"

    def _exchange(self, req: Any) -> int:
        return int(_lib.load().CmdEther(ctypes.byref(req), ctypes.byref(self._param)))

    def _upload(self, req: Any) -> int:
        return int(_lib.load().FirmUp(ctypes.byref(req), ctypes.byref(self._param)))


class SerialDevice(_Attached):
    """A device on a serial port: "COM3", or a tty name under /dev such as "pts/3"."""

    def __init__(
        self, port: str, baud: int = 115200, bits: int = 8, parity: str = "NO", stop: str = "ONE"
    ) -> None:
        self._param = _lib.SerialParam(
            validate.serial_port(port).encode("ascii"),
            validate.baud(baud),
            validate.bits(bits),
            validate.parity(parity).encode("ascii"),
            validate.stop(stop).encode("ascii"),
        )
        self.port = port

    def __repr__(self) -> str:
        return f"SerialDevice({self.port!r})"

    def _exchange(self, req: Any) -> int:
        return int(_lib.load().CmdSerial(ctypes.byref(req), ctypes.byref(self._param)))

    def _upload(self, req: Any) -> int:
        return int(_lib.load().FirmUpSerial(ctypes.byref(req), ctypes.byref(self._param)))


class RemoteDevice(_Single):
    """A remote device behind the relay of an attached one. `status` holds the
    remote status byte of the last completed exchange."""

    _relayed = True

    def __init__(self, via: "_Attached", address: bytes) -> None:
        self.via = via
        self.address = address
        self._remote = _lib.RemoteAddr((ctypes.c_ubyte * 8)(*address), 0)

    def __repr__(self) -> str:
        return f"{self.via!r}.remote({self.address.hex()!r})"

    @property
    def status(self) -> int:
        return int(self._remote.status)

    def _exchange(self, req: Any) -> int:
        lib = _lib.load()
        p, r = ctypes.byref(self.via._param), ctypes.byref(self._remote)
        if isinstance(self.via, UdpDevice):
            return int(lib.RemoteEther(ctypes.byref(req), p, r))
        return int(lib.RemoteSerial(ctypes.byref(req), p, r))

    def _upload(self, req: Any) -> int:
        lib = _lib.load()
        p, r = ctypes.byref(self.via._param), ctypes.byref(self._remote)
        if isinstance(self.via, UdpDevice):
            return int(lib.RemoteFirmUp(ctypes.byref(req), p, r))
        return int(lib.RemoteFirmUpSerial(ctypes.byref(req), p, r))


@dataclass(frozen=True)
class Result:
    """One device's outcome of a call to many: its body, or its error."""

    mac: str
    body: Optional[bytes]
    error: Optional[DeviceError]

    @property
    def ok(self) -> bool:
        return self.error is None


class SharedAddress:
    """Many devices that share one IPv4 address, each reached through a static
    ARP entry pointed at its hardware address (needs the right to change the
    neighbour table: root, or CAP_NET_ADMIN)."""

    def __init__(
        self,
        ip: str,
        port: int,
        macs: Sequence[Union[str, bytes]],
        local: Union[None, str, "tuple[str, int]"] = None,
    ) -> None:
        self.macs = [validate.mac(m) for m in macs]
        validate.devices(len(self.macs))
        self._param = _ether_param(ip, port, local)
        self.ip = ip
        self.port = port

    def __repr__(self) -> str:
        return f"SharedAddress({self.ip!r}, {self.port}, {len(self.macs)} devices)"

    def _call(self, upload: bool, vcid: int, body: bytes, timeout: int, retry: int,
              progress: Optional[Callable[[Progress], Any]]) -> List[Result]:
        n = len(self.macs)
        data = _bytes_buffer(body)
        cap = 300 if upload else _RESP_CAPACITY
        bufs = [(ctypes.c_ubyte * (cap + 1))() for _ in range(n)]
        resp_list = (_lib.c_ubyte_p * max(n, 1))(*[_uptr(b) for b in bufs])
        lens = (ctypes.c_int32 * max(n, 1))(*([cap] * n))
        macs = [_lib.MacAddr((ctypes.c_ubyte * 6)(*m)) for m in self.macs]
        mac_list = (ctypes.POINTER(_lib.MacAddr) * max(n, 1))(*[ctypes.pointer(m) for m in macs])
        results = (ctypes.c_int32 * max(n, 1))()
        req = _lib.ParaCmdReq(vcid, _uptr(data), len(body), resp_list, lens, retry, timeout, 0, n,
                              mac_list, results)
        lib = _lib.load()
        up = _Upload(progress)
        with _Serialised():
            if upload:
                # Always watched: whether the upload reached its last chunk
                # tells what a device's zero entry means.
                rc = up.run(lambda: int(lib.ParaFirmUp(ctypes.byref(req), ctypes.byref(self._param))), True)
            else:
                rc = int(lib.ParaCmdEther(ctypes.byref(req), ctypes.byref(self._param)))
            message = _message_for(rc) if rc != 0 else ""
        _outcome(error_for(rc, message) if rc != 0 else None)
        if up.error is not None:
            raise up.error
        codes = [int(results[i]) for i in range(n)]
        if rc != 0 and (rc == CANCELLED or all(c == 0 for c in codes)):
            # Nothing per device to tell: the call as a whole failed.
            raise error_for(rc, message)
        # A failure that ended the upload early (a device that never
        # answered) leaves the others' entries at 0 with their image
        # incomplete: they get the call's error.
        cut = upload and rc != 0 and (up.last is None or up.last.chunk < up.last.chunks)
        out = []
        for i in range(n):
            mac = ":".join(f"{b:02x}" for b in self.macs[i])
            if codes[i] == 0 and cut:
                out.append(Result(mac, None, error_for(rc, message)))
            elif codes[i] == 0:
                out.append(Result(mac, bytes(bufs[i][: max(0, min(lens[i], cap))]), None))
            else:
                text = message if codes[i] == rc else _known_message(codes[i])
                out.append(Result(mac, None, error_for(codes[i], text)))
        # A call that some devices failed has their first failure as its last.
        failed = [r.error for r in out if r.error is not None]
        if rc == 0 and failed:
            _outcome(failed[0])
        return out

    def command(self, vcid: int, body: bytes, *, timeout: int = 1000, retry: int = 2) -> List[Result]:
        """The same command to every device; one Result per device, in order."""
        args = _command_args(vcid, body, timeout, retry, False)
        return _in_worker(lambda: self._call(False, *args, None))

    def firmup(
        self,
        vcid: int,
        image: bytes,
        *,
        timeout: int = 1000,
        retry: int = 2,
        progress: Optional[Callable[[Progress], Any]] = None,
    ) -> List[Result]:
        """The same upload to every device at once; one Result per device."""
        args = _upload_args(vcid, image, timeout, retry)
        return _in_worker(lambda: self._call(True, *args, progress))

    async def command_async(self, vcid: int, body: bytes, *, timeout: int = 1000,
                            retry: int = 2) -> List[Result]:
        args = _command_args(vcid, body, timeout, retry, False)
        return await _in_thread(lambda: self._call(False, *args, None))

    async def firmup_async(self, vcid: int, image: bytes, *, timeout: int = 1000, retry: int = 2,
                           progress: Optional[Callable[[Progress], Any]] = None) -> List[Result]:
        args = _upload_args(vcid, image, timeout, retry)
        return await _in_thread(lambda: self._call(True, *args, progress))


# Messages of the per-device codes that carry no figure, for devices whose
# code is not the one the library's message describes.
_KNOWN = {
    90016: "Timeout Period is not Enough",
    90017: "No Response",
    90043: "Ether Socket is not opened yet",
    90046: "Ether Tx Buffer Full",
    90047: "No data in Ether Buffer",
    90058: "ARP Steering Error",
    90062: "Firm Size or SeqNum is Invalid",
    91001: CANCELLED_MESSAGE,
}


def _known_message(code: int) -> str:
    return _KNOWN.get(code, f"error {code}")


def ports() -> List[str]:
    """The serial ports that exist, as "COMn" names."""
    buf = ctypes.create_string_buffer(7 * 255)
    with _Serialised():
        n = int(_lib.load().ChkSerial(buf))
    raw = buf.raw
    return [raw[7 * i : 7 * i + 7].split(b"\0", 1)[0].decode("ascii") for i in range(n)]


def addresses() -> List[str]:
    """The host's IPv4 addresses, ascending."""
    buf = ctypes.create_string_buffer(256)
    with _Serialised():
        n = int(_lib.load().ChkEther(buf))
    raw = buf.raw
    return [raw[16 * i : 16 * i + 16].split(b"\0", 1)[0].decode("ascii") for i in range(n)]


def set_access_id(access_id: int) -> int:
    """Replaces the Access ID of every later command frame; returns the value stored."""
    value = ctypes.c_uint32(validate.access_id(access_id))
    with _Serialised():
        return int(_lib.load().AccessIdSetup(ctypes.byref(value)))


def last_error() -> Optional[str]:
    """The message of the failure of the last command or upload this package
    ran (the library's text exactly, "Operation cancelled" for a cancel), or
    None when that call succeeded or none has run yet. Process-wide, like the
    library's own state."""
    err = _last_failure
    return err.message if err is not None else None


def library_error() -> str:
    """The library's own GetErr(): the text of the last failure it recorded,
    which a successful call leaves as it was ("No Error" before any)."""
    with _Serialised():
        return _last_message()
