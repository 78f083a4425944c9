"""The build backend of the devcmd package (PEP 517 and PEP 660), in the
package's own folder so that installing needs nothing but pip: no
setuptools, no wheel, no network.

The package is pure Python, so a wheel is a zip file of its modules and
a few metadata files; this module writes it with the standard library
only, for any Python 3.9 or later. pip finds it through pyproject.toml
(`backend-path`), also with --no-build-isolation.

The package's metadata lives here, in one place; its version is the one
in devcmd/__init__.py.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import tarfile
import time
import zipfile
from typing import Any, Dict, List, Optional, Tuple

NAME = "devcmd"
SUMMARY = "Python host interface to the devcmd device-management library (ctypes, no compiler needed)"
REQUIRES_PYTHON = ">=3.9"
LICENSE = "Proprietary"
CLASSIFIERS = [
    "Programming Language :: Python :: 3",
    "Operating System :: POSIX :: Linux",
    "Operating System :: Microsoft :: Windows",
    "Typing :: Typed",
]
# The pytest fixture `devcmd_sim` (devcmd.testing) for every suite in an
# environment where the package is installed.
ENTRY_POINTS = "[pytest11]\ndevcmd = devcmd.testing\n"

# The source folder (python/), which holds this module's folder.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = os.path.join(ROOT, NAME)
# A copy of the library placed beside the package goes into the wheel.
_LIBRARY = re.compile(r"^(libdevcmd\.so(\..*)?|devcmd\.dll)$")


def _version() -> str:
    with open(os.path.join(PACKAGE, "__init__.py"), encoding="utf-8") as f:
        found = re.search(r'^__version__ = "([^"]+)"', f.read(), re.M)
    if not found:
        raise RuntimeError("devcmd/__init__.py names no __version__")
    return found.group(1)


def _dist_info() -> str:
    return f"{NAME}-{_version()}.dist-info"


def _metadata() -> str:
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {NAME}",
        f"Version: {_version()}",
        f"Summary: {SUMMARY}",
        f"License: {LICENSE}",
        f"Requires-Python: {REQUIRES_PYTHON}",
    ]
    lines += [f"Classifier: {c}" for c in CLASSIFIERS]
    lines.append("Description-Content-Type: text/markdown")
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    return "\n".join(lines) + "\n\n" + readme


def _wheel_file() -> str:
    return "Wheel-Version: 1.0\nGenerator: devcmd_backend\nRoot-Is-Purelib: true\nTag: py3-none-any\n"


def _package_files() -> List[Tuple[str, str]]:
    """(path in the wheel, path on disk) of the package: its modules, py.typed
    and a library copy beside them; no byte code."""
    out = []
    for name in sorted(os.listdir(PACKAGE)):
        path = os.path.join(PACKAGE, name)
        if not os.path.isfile(path):
            continue
        if name.endswith(".py") or name == "py.typed" or _LIBRARY.match(name):
            out.append((f"{NAME}/{name}", path))
    return out


class _Wheel:
    """A wheel being written: every member's hash goes into RECORD."""

    def __init__(self, path: str) -> None:
        self.zip = zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED)
        self.record: List[str] = []

    def add(self, arcname: str, data: bytes, mode: int = 0o644) -> None:
        info = zipfile.ZipInfo(arcname, date_time=(2020, 1, 1, 0, 0, 0))
        info.external_attr = (0o100000 | mode) << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        self.zip.writestr(info, data)
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
        self.record.append(f"{arcname},sha256={digest},{len(data)}")

    def close(self, dist_info: str) -> None:
        record = f"{dist_info}/RECORD"
        self.record.append(f"{record},,")
        info = zipfile.ZipInfo(record, date_time=(2020, 1, 1, 0, 0, 0))
        info.external_attr = 0o100644 << 16
        self.zip.writestr(info, "\n".join(self.record) + "\n")
        self.zip.close()


def _wheel_name() -> str:
    return f"{NAME}-{_version()}-py3-none-any.whl"


def _write_dist_info(wheel: _Wheel) -> None:
    d = _dist_info()
    wheel.add(f"{d}/METADATA", _metadata().encode("utf-8"))
    wheel.add(f"{d}/WHEEL", _wheel_file().encode("ascii"))
    wheel.add(f"{d}/entry_points.txt", ENTRY_POINTS.encode("ascii"))


def _write_metadata_dir(directory: str) -> str:
    d = os.path.join(directory, _dist_info())
    os.makedirs(d, exist_ok=True)
    for name, text in (("METADATA", _metadata()), ("WHEEL", _wheel_file()), ("entry_points.txt", ENTRY_POINTS)):
        with open(os.path.join(d, name), "w", encoding="utf-8") as f:
            f.write(text)
    return _dist_info()


# PEP 517: nothing is needed to build.


def get_requires_for_build_wheel(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def get_requires_for_build_editable(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory: str,
                                     config_settings: Optional[Dict[str, Any]] = None) -> str:
    return _write_metadata_dir(metadata_directory)


def prepare_metadata_for_build_editable(metadata_directory: str,
                                        config_settings: Optional[Dict[str, Any]] = None) -> str:
    return _write_metadata_dir(metadata_directory)


def build_wheel(wheel_directory: str, config_settings: Optional[Dict[str, Any]] = None,
                metadata_directory: Optional[str] = None) -> str:
    name = _wheel_name()
    wheel = _Wheel(os.path.join(wheel_directory, name))
    for arcname, path in _package_files():
        with open(path, "rb") as f:
            data = f.read()
        wheel.add(arcname, data, 0o755 if _LIBRARY.match(os.path.basename(path)) else 0o644)
    _write_dist_info(wheel)
    wheel.close(_dist_info())
    return name


def build_editable(wheel_directory: str, config_settings: Optional[Dict[str, Any]] = None,
                   metadata_directory: Optional[str] = None) -> str:
    """A wheel whose one module line puts this source folder on sys.path."""
    name = _wheel_name()
    wheel = _Wheel(os.path.join(wheel_directory, name))
    wheel.add(f"__editable__.{NAME}.pth", (ROOT + "\n").encode("utf-8"))
    _write_dist_info(wheel)
    wheel.close(_dist_info())
    return name


def build_sdist(sdist_directory: str, config_settings: Optional[Dict[str, Any]] = None) -> str:
    base = f"{NAME}-{_version()}"
    name = f"{base}.tar.gz"
    members: List[Tuple[str, bytes]] = [("PKG-INFO", _metadata().encode("utf-8"))]
    for rel in ("pyproject.toml", "README.md", "backend/devcmd_backend.py"):
        with open(os.path.join(ROOT, rel), "rb") as f:
            members.append((rel, f.read()))
    for arcname, path in _package_files():
        if _LIBRARY.match(os.path.basename(path)):
            continue  # a build's library is for one machine only
        with open(path, "rb") as f:
            members.append((arcname, f.read()))
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for rel, data in members:
            info = tarfile.TarInfo(f"{base}/{rel}")
            info.size = len(data)
            info.mode = 0o644
            info.mtime = int(time.time())
            tar.addfile(info, io.BytesIO(data))
    return name
