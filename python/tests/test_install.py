"""Installing the package with pip alone: a fresh virtual environment of an
interpreter that has pip but no `wheel` (Debian's own, and another build of
Python when the machine has one, such as a pyenv one), offline, with
--no-build-isolation as the manual shows and without it."""

import glob
import os
import re
import shutil
import subprocess
import sys

import pytest

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _version(python):
    try:
        out = subprocess.run([python, "-c", "import sys; print(*sys.version_info[:2])"],
                             capture_output=True, text=True, timeout=30).stdout.split()
    except (OSError, subprocess.TimeoutExpired):
        return None
    return tuple(int(x) for x in out) if len(out) == 2 else None


def interpreters():
    """Debian's python3, and the oldest other Python 3.9+ found (the
    DEVCMD_TEST_PYTHON variable names one)."""
    found = ["/usr/bin/python3"] if os.path.exists("/usr/bin/python3") else []
    other = os.environ.get("DEVCMD_TEST_PYTHON")
    if other:
        found.append(other)
    else:
        home = os.path.expanduser("~")
        pyenv = os.environ.get("PYENV_ROOT", os.path.join(home, ".pyenv"))
        builds = []
        for path in glob.glob(os.path.join(pyenv, "versions", "*", "bin", "python3")):
            v = _version(path)
            if v and v >= (3, 9):
                builds.append((v, path))
        if builds:
            found.append(min(builds)[1])
    return found


@pytest.mark.parametrize("python", interpreters())
@pytest.mark.parametrize("isolation", [False, True])
def test_pip_installs_offline_without_wheel(tmp_path, python, isolation, library_path):
    venv = tmp_path / "venv"
    made = subprocess.run([python, "-m", "venv", str(venv)], capture_output=True, text=True, timeout=120)
    if made.returncode != 0:
        pytest.skip(f"SKIPPED: {python} cannot make a virtual environment: {made.stderr.strip()}")
    vpython = str(venv / "bin" / "python")
    # The point: nothing that builds wheels is there.
    assert subprocess.run([vpython, "-c", "import wheel"], capture_output=True).returncode != 0
    src = tmp_path / "src"
    shutil.copytree(SOURCE, src, ignore=shutil.ignore_patterns("__pycache__", "tests"))
    # A copy of the library beside the package goes into the wheel with it.
    shutil.copy(library_path, src / "devcmd" / "libdevcmd.so")
    args = [vpython, "-m", "pip", "install", "--no-index", "--disable-pip-version-check", "-q"]
    if not isolation:
        args.append("--no-build-isolation")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "PIP_"))}
    env["PIP_NO_CACHE_DIR"] = "1"
    r = subprocess.run(args + [str(src)], capture_output=True, text=True, timeout=300, env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    # Installed, with its data and its pytest plugin, and working over the library.
    check = (
        "import os, devcmd, importlib.metadata as m; "
        "print(os.path.dirname(devcmd.__file__)); "
        "print(os.path.exists(os.path.join(os.path.dirname(devcmd.__file__), 'py.typed'))); "
        "print([e.value for e in m.entry_points().get('pytest11', [])] if isinstance(m.entry_points(), dict) "
        "else [e.value for e in m.entry_points(group='pytest11')]); "
        "print('127.0.0.1' in devcmd.addresses()); "
        "print(*devcmd.library())"
    )
    r = subprocess.run([vpython, "-c", check], capture_output=True, text=True, timeout=60, cwd=str(tmp_path),
                       env={k: v for k, v in env.items() if k not in ("DEVCMD_LIBRARY", "LD_LIBRARY_PATH")})
    lines = r.stdout.splitlines()
    assert r.returncode == 0, r.stdout + r.stderr
    assert lines[0].startswith(str(venv)) and re.search(r"site-packages", lines[0])
    assert lines[1:4] == ["True", "['devcmd.testing']", "True"]
    assert lines[4] == f"package {lines[0]}/libdevcmd.so"
    # The build left nothing in the source folder.
    assert not (src / "build").exists() and not list(src.glob("*.egg-info"))
