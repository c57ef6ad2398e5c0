#!/bin/sh
# Runs a GUI test program on a private X server with a window manager, both
# ending with it, whether or not the caller has a display. Listing the cases
# needs no display.
for arg in "$@"; do
  case "$arg" in
    --gtest_list_tests) exec "$@" ;;
  esac
done
here=$(cd "$(dirname "$0")" && pwd)
if [ "${RESTORE_TOOL_IN_DISPLAY:-}" != 1 ]; then
  export GDK_BACKEND=x11 NO_AT_BRIDGE=1 RESTORE_TOOL_IN_DISPLAY=1
  # What GTK, GLib and fontconfig keep until the process ends is no leak of ours.
  export LSAN_OPTIONS="suppressions=$here/gui-leaks.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"
fi
# Inside the server: the window manager first, so that windows get frames,
# focus and close requests as on a desktop.
unset RESTORE_TOOL_IN_DISPLAY
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
# The manager is up once it has claimed the screen (bounded: 20 s).
tries=0
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do
  tries=$((tries + 1))
  if [ "$tries" -gt 200 ] || ! kill -0 "$wm" 2>/dev/null; then
    echo "with-display.sh: the window manager did not start" >&2
    kill "$wm" 2>/dev/null
    exit 1
  fi
  sleep 0.1
done
"$@"
status=$?
kill "$wm" 2>/dev/null
wait "$wm" 2>/dev/null
exit $status
