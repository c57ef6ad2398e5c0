#!/bin/sh
# Runs a GUI test program on a private X server that ends with it, whether or
# not the caller has a display. Listing the cases needs no display.
for arg in "$@"; do
  case "$arg" in
    --gtest_list_tests) exec "$@" ;;
  esac
done
here=$(cd "$(dirname "$0")" && pwd)
export GDK_BACKEND=x11 NO_AT_BRIDGE=1
# What GTK, GLib and fontconfig keep until the process ends is no leak of ours.
export LSAN_OPTIONS="suppressions=$here/gui-leaks.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
exec xvfb-run -a -s "-screen 0 1280x1024x24" "$@"
