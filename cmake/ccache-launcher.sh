#!/bin/sh
# The compiler launcher of the C++ sources when ccache is present: ccache with
# the sloppiness it needs to cache what is compiled with a precompiled header
# (pch_defines, time_macros), added to whatever the caller set.
# Usage: ccache-launcher.sh CCACHE COMPILER ARGS...
CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros"
export CCACHE_SLOPPINESS
exec "$@"
