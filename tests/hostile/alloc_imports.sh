#!/bin/sh
# What the shared library takes from the C++ runtime can fail only by a
# result, never by ending the host: it imports no allocation that throws on
# exhaustion (operator new without std::nothrow, the containers' length and
# allocation errors) and no registration of a thread-local destructor (which
# glibc aborts the process on when its own allocation fails). The array
# length error that nothrow array allocations can raise stays: the sizes are
# checked before (the per-target tables), so it never fires.
set -eu
lib=$1
bad=$(nm -D --undefined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' | grep -E \
    '^(_Znwm|_Znam|_Znwj|_Znaj|_ZnwmSt11align_val_t|_ZnamSt11align_val_t|__cxa_thread_atexit|__cxa_thread_atexit_impl|__cxa_allocate_exception|__cxa_throw|_ZSt17__throw_bad_allocv|_ZSt20__throw_length_errorPKc|_ZSt28__throw_bad_array_new_lengthv)$' \
    || true)
if [ -n "$bad" ]; then
    echo "the shared library imports what can end the host on exhaustion:"
    printf '%s\n' "$bad" | c++filt
    exit 1
fi
echo "no throwing allocation and no thread-local destructor imported"
