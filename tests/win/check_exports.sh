#!/bin/sh
# The DLL's export table holds exactly the functions of the C interface, by
# their plain names, and the .def file lists the same ones as the Linux
# version script (the x86 one with the stdcall decorations of the names,
# which the DLL's exports do not carry). Neither the DLL nor the programs given after it import a
# runtime DLL of the compiler (everything is linked statically).
#
#   check_exports.sh OBJDUMP DLL MAP DEF [PROGRAM...]
set -eu
objdump=$1
dll=$2
map=$3
def=$4
shift 4

names_of_map() {
    tr ' ;' '\n\n' < "$1" | grep -E '^[A-Za-z_][A-Za-z0-9_]*$' | grep -vE '^(global|local)$' | sort
}
names_of_def() {
    sed -n '/^EXPORTS/,$p' "$1" | sed '1d; s/;.*//' | awk 'NF { print $1 }' | sed 's/@[0-9]*$//' | sort
}
# The name pointer table of the export directory: lines "[ n] Name".
names_of_dll() {
    "$objdump" -p "$1" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort
}

fail=0
want=$(names_of_map "$map")
def_names=$(names_of_def "$def")
have=$(names_of_dll "$dll")
tmp=${TMPDIR:-/tmp}/devcmd_exports.$$
trap 'rm -f "$tmp".*' EXIT
printf '%s\n' "$want" > "$tmp.want"
if [ "$def_names" != "$want" ]; then
    echo "the .def file differs from the version script:"
    printf '%s\n' "$def_names" | diff "$tmp.want" - || true
    fail=1
fi
# The x86 functions are stdcall, whose symbols carry @n: the DLL exports
# them by their plain names all the same, on every Windows target.
decorated=$(printf '%s\n' "$have" | grep '@' || true)
if [ -n "$decorated" ]; then
    echo "decorated export names: $decorated"
    fail=1
fi
if [ "$have" != "$want" ]; then
    echo "the DLL's exports differ from the interface:"
    printf '%s\n' "$have" | diff "$tmp.want" - || true
    fail=1
fi

for f in "$dll" "$@"; do
    imports=$("$objdump" -p "$f" | sed -n 's/^[[:space:]]*DLL Name: //p')
    bad=$(printf '%s\n' "$imports" | grep -iE '^(libstdc\+\+|libgcc|libwinpthread|libssp)' || true)
    if [ -n "$bad" ]; then
        echo "$(basename "$f") needs a runtime DLL of the compiler: $bad"
        fail=1
    fi
    echo "$(basename "$f") imports: $(printf '%s ' $imports)"
done

[ "$fail" -eq 0 ] || exit 1
echo "$(printf '%s\n' "$have" | wc -l) exported functions, as the interface declares"
