#!/bin/sh
# tests/on_xvfb.sh WIDTHxHEIGHT PROGRAM [ARGS...]
# Runs a test program as on a technician's desktop: on a virtual X server of its own (xcb) of
# that size, with a session bus whose accessibility bus is switched on, as a screen reader
# switches it on, so that Qt hands its accessibility tree and events to AT-SPI; under a window
# manager where KV3370_TEST_WM names one (tests/with_wm.sh).
set -eu
# libxkbcommon-x11, under the xcb platform, reads a name with strndup beyond what
# AddressSanitizer's strict string checks allow; the rest of the checks stay on.
if [ -n "${ASAN_OPTIONS:-}" ]; then
    export ASAN_OPTIONS="$ASAN_OPTIONS:strict_string_checks=0"
fi
size=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
exec dbus-run-session -- sh -c '
    size=$1
    here=$2
    shift 2
    dbus-send --session --dest=org.a11y.Bus --print-reply /org/a11y/bus \
        org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:IsEnabled variant:boolean:true >/dev/null
    exec xvfb-run -a -s "-screen 0 ${size}x24 -nolisten tcp" env QT_QPA_PLATFORM=xcb KV3370_TEST_DESKTOP=1 "$here/with_wm.sh" "$@"
' sh "$size" "$here" "$@" 2>&1
