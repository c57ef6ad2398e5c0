#!/bin/sh
# Runs a GUI test program on a private X server with a window manager, both
# ending with it, whether or not the caller has a display. Listing the cases
# needs no display.
for arg in "$@"; do
  case "$arg" in
    --gtest_list_tests) exec "$@" ;;
  esac
done
export GDK_BACKEND=x11 NO_AT_BRIDGE=1
here=$(cd "$(dirname "$0")" && pwd)
# What GTK, GLib and fontconfig keep until the process ends is no leak of ours.
export LSAN_OPTIONS="suppressions=$here/gui-leaks.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

dir=$(mktemp -d "${TMPDIR:-/tmp}/test-display.XXXXXX") || exit 1
server=
wm=
stop() {
  [ -n "$wm" ] && kill "$wm" 2>/dev/null && wait "$wm" 2>/dev/null
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  wm=
  server=
}
trap 'stop; rm -rf "$dir"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# Starts the server and the window manager; false, saying why, when either
# did not come up.
start() {
  # The server picks a free display number itself and writes it to fd 3:
  # two test programs started at once never share one display, as they
  # could when the number was guessed from lock files first. Its one cookie
  # is in the file before it starts (it takes every cookie there), and is
  # noted for the display's number once that is known.
  cookie=$(mcookie)
  export XAUTHORITY="$dir/Xauthority"
  rm -f "$XAUTHORITY" "$dir/display"
  xauth -q add :0 . "$cookie" 2>/dev/null
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -auth "$XAUTHORITY" 3>"$dir/display" >"$dir/server.log" 2>&1 &
  server=$!
  tries=0
  until [ -s "$dir/display" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 300 ] || ! kill -0 "$server" 2>/dev/null; then
      echo "with-display.sh: the X server did not start:" >&2
      cat "$dir/server.log" >&2
      return 1
    fi
    sleep 0.1
  done
  export DISPLAY=":$(head -n 1 "$dir/display")"
  xauth -q add "$DISPLAY" . "$cookie"
  # The window manager first, so that windows get frames, focus and close
  # requests as on a desktop. It is up once it has claimed the screen
  # (bounded: 30 s).
  openbox --sm-disable >/dev/null 2>"$dir/wm.log" &
  wm=$!
  tries=0
  until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 300 ] || ! kill -0 "$wm" 2>/dev/null; then
      echo "with-display.sh: the window manager did not start on $DISPLAY:" >&2
      cat "$dir/wm.log" >&2
      kill -0 "$server" 2>/dev/null || echo "with-display.sh: the X server had ended:" >&2
      cat "$dir/server.log" >&2
      return 1
    fi
    sleep 0.1
  done
}

# A display that did not come up is set up afresh (a loaded machine has
# seen the window manager end as it started, saying nothing); the test
# program runs only on one that did.
attempt=1
until start; do
  stop
  if [ "$attempt" -ge 3 ]; then exit 1; fi
  attempt=$((attempt + 1))
done
"$@"
status=$?
exit "$status"
