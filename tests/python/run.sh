#!/bin/sh
# The Python package's tests as a user runs them: a virtual environment
# (Debian's python3 with its system packages: pytest, setuptools) in the
# build tree, `pip install --no-build-isolation` of a copy of python/, and
# pytest against the built library and the simulator program.
#
#   run.sh SOURCE_DIR WORK_DIR LIBRARY DEVCMD_PROGRAM
# Exit 77 (skipped) when Debian's python3, venv or pytest is missing.
set -eu
src=$1
work=$2
lib=$3
program=$4
python=/usr/bin/python3
if ! [ -x "$python" ] || ! "$python" -c 'import venv, ensurepip, pytest, setuptools' 2>/dev/null; then
    echo "SKIPPED: Debian's python3 with venv, pytest and setuptools is needed (scripts/setup installs them)"
    exit 77
fi
rm -rf "$work"
mkdir -p "$work"
"$python" -m venv --system-site-packages "$work/venv"
# A copy, so that the build leaves nothing in the source tree.
cp -r "$src/python" "$work/src"
rm -rf "$work/src/build" "$work/src/"*.egg-info
"$work/venv/bin/pip" install --quiet --no-index --no-build-isolation "$work/src" >"$work/pip.log" 2>&1 || {
    cat "$work/pip.log"
    exit 1
}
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
DEVCMD_LIBRARY=$lib DEVCMD_PROGRAM=$program DEVCMD_RIG_SCRIPT=$src/sim/netns/rig.sh "$work/venv/bin/python" -m pytest -p no:cacheprovider -q \
    "$work/src/tests" || status=$?
# 5: pytest collected nothing, which is a failure here.
if [ "$status" -eq 5 ]; then
    echo "pytest collected no tests"
    exit 1
fi
exit "$status"
