#!/bin/sh
# The Python package's tests: pytest (Debian's python3 and its pytest, which
# scripts/setup installs) against a copy of python/ on PYTHONPATH, the built
# library and the simulator program. Nothing is installed: the package is
# pure Python over ctypes and its tests import it from the copy, their
# fixtures from its conftest. The table of input cases that the package and
# the tool judge alike is tests/python/validation_cases.json.
#
#   run.sh SOURCE_DIR WORK_DIR LIBRARY DEVCMD_PROGRAM
# Exit 77 (skipped) when Debian's python3 or pytest is missing.
set -eu
src=$1
work=$2
lib=$3
program=$4
python=/usr/bin/python3
if ! [ -x "$python" ] || ! "$python" -c 'import pytest' 2>/dev/null; then
    echo "SKIPPED: Debian's python3 with pytest is needed (scripts/setup installs them)"
    exit 77
fi
rm -rf "$work"
mkdir -p "$work"
# A copy, so that the run leaves nothing (byte code) in the source tree.
cp -r "$src/python" "$work/src"
rm -rf "$work/src/build" "$work/src/"*.egg-info
cd "$work"
# A sanitized library needs its runtimes loaded first into the interpreter
# (which is not sanitized itself, and whose own leaks are none of ours).
preload=""
for rt in libasan libubsan; do
    if ldd "$lib" | grep -q "$rt\.so"; then
        preload="$preload $(ldd "$lib" | awk -v rt="$rt" 'index($1, rt ".so") == 1 { print $3 }')"
    fi
done
if [ -n "$preload" ]; then
    LD_PRELOAD=${preload# }
    ASAN_OPTIONS=${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}detect_leaks=0
    export LD_PRELOAD ASAN_OPTIONS
fi
status=0
PYTHONPATH=$work/src DEVCMD_VALIDATION_CASES=$src/tests/python/validation_cases.json DEVCMD_LIBRARY=$lib DEVCMD_PROGRAM=$program DEVCMD_RIG_SCRIPT=$src/sim/netns/rig.sh \
    "$python" -m pytest -p no:cacheprovider -q "$work/src/tests" || status=$?
# 5: pytest collected nothing, which is a failure here.
if [ "$status" -eq 5 ]; then
    echo "pytest collected no tests"
    exit 1
fi
exit "$status"
