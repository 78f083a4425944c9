#!/bin/sh
# The shared library's dynamic symbol table holds exactly the C interface.
set -eu
lib=$1
map=$2
want=$(tr ' ;' '\n\n' < "$map" | grep -E '^[A-Za-z_][A-Za-z0-9_]*$' | grep -vE '^(global|local)$' | sort)
have=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' | sort)
if [ "$want" != "$have" ]; then
    echo "exported symbols differ from the interface:"
    printf '%s\n' "$want" > /tmp/devcmd_want.$$
    printf '%s\n' "$have" | diff /tmp/devcmd_want.$$ - || true
    rm -f /tmp/devcmd_want.$$
    exit 1
fi
echo "$(printf '%s\n' "$have" | wc -l) exported functions, as the interface declares"
