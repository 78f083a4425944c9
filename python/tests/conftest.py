"""The package's own tests run against the real `devcmd sim` program and the
real library: DEVCMD_PROGRAM and DEVCMD_LIBRARY name them."""

import os

import pytest

# The fixtures, also when the package is imported from the source tree
# rather than installed (where its pytest plugin registers them).
from devcmd.testing import devcmd_sim, devcmd_sim_factory  # noqa: F401


@pytest.fixture
def library_path() -> str:
    path = os.environ.get("DEVCMD_LIBRARY")
    if not path:
        pytest.skip("DEVCMD_LIBRARY names no library")
    return os.path.abspath(path)
