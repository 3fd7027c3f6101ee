#!/usr/bin/env bash
# The AT-SPI test of the real window (window_test.py): makes a display (Xvfb, one screen of
# 1920x1080, the one scale factor 2 must fit), a window manager (openbox) and a D-Bus
# session with the accessibility bus, starts the demo organisation (scripts/demo: directory,
# Exchange and Graph emulators) and runs the test inside its environment.
#   run-window-test.sh BUILD_DIR OUTDIR
# Exits 77 (skipped) only when no display can be made.
set -euo pipefail
if ! command -v Xvfb >/dev/null; then
  echo "SKIPPED: no X server to make a display with (Xvfb is not installed; scripts/setup installs it)"
  exit 77
fi
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=$(realpath "$1")
out=$(realpath -m "$2")
for program in dbus-run-session openbox /usr/bin/python3; do
  command -v "$program" >/dev/null || { echo "$program is missing (scripts/setup installs it)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/velmoran-atspi.XXXXXX")
xvfb_pid=""
wm_pid=""
cleanup() {
  for pid in "$wm_pid" "$xvfb_pid"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

# A display number of its own: Xvfb picks a free one and writes it to the descriptor.
exec 3>"$work/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1920x1080x24 \
  >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$work/display" ]; then
  echo "SKIPPED: Xvfb could not make a display:"
  cat "$work/xvfb.log"
  exit 77
fi
export DISPLAY=:$(head -n 1 "$work/display")
openbox --sm-disable >"$work/openbox.log" 2>&1 &
wm_pid=$!

# Qt and the accessibility bus keep their sockets there.
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
status=0
# Each Exchange answer held a tenth of a second: the scan lasts the few seconds the test needs
# to hold it with Pause, also on a fast machine.
DEMO_EXCHANGE_DELAY_MS=100 VELMORAN_DEMO_PREBUILT=1 VELMORAN_DEMO_RUN_ONLY=1 VELMORAN_BUILD_DIR="$build_dir" \
  dbus-run-session -- bash "$source_dir/scripts/demo" -- \
  /usr/bin/python3 "$source_dir/tests/atspi/window_test.py" "$build_dir" "$out" || status=$?
echo "screenshots in $out"
exit "$status"
