#!/bin/sh
# tests/with_wm.sh PROGRAM [ARGS...]: runs PROGRAM on the X server of DISPLAY under the window
# manager that KV3370_TEST_WM names (openbox), which frames its windows as a desktop does;
# without KV3370_TEST_WM, PROGRAM alone. The window manager ends with PROGRAM.
set -u
wm=
if [ -n "${KV3370_TEST_WM:-}" ]; then
    "$KV3370_TEST_WM" >/dev/null 2>&1 &
    wm=$!
    sleep 0.5
fi
"$@"
rc=$?
[ -n "$wm" ] && kill "$wm" 2>/dev/null
[ -n "$wm" ] && wait "$wm" 2>/dev/null
exit $rc
