# Sourced by the scripts: installs what is missing from Debian's packages and builds.

KV_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

kv_need_packages() {
    local missing=()
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    "${sudo[@]}" apt-get update
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
}

# The two programs and their manual pages alone (-DBUILD_TESTING=OFF), with the fonts and
# Qt's translations the interface needs.
KV_PROGRAM_PACKAGES=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-serialport-dev libgl-dev help2man
                     fonts-wqy-zenhei fonts-liberation qt6-translations-l10n)
# With the tests. locales: the sources localedef makes the tests' comma locale from.
# xvfb to dbus-bin: the tests that run on a virtual X server with the accessibility bus on;
# openbox: the window placement under a window manager.
KV_BUILD_PACKAGES=("${KV_PROGRAM_PACKAGES[@]}" googletest libgtest-dev libmodbus-dev locales
                   xvfb xauth dbus-daemon dbus-bin at-spi2-core openbox)
# CPack's dependency search (dpkg-shlibdeps, file) and the desktop entry's check.
KV_PACKAGE_PACKAGES=(dpkg-dev file desktop-file-utils)
# The package's check (lintian, man for its manual pages, appstreamcli for its metainfo).
KV_PACKAGE_CHECK_PACKAGES=(lintian man-db appstream)
# scripts/icons: the renders of the SVG icon, in the sizes the package installs.
KV_ICON_PACKAGES=(librsvg2-bin)
KV_ICON_SIZES=(16 22 24 32 48 64 128 256)
# scripts/run without a display: virtual X server with its own cookie, VNC, the checks
KV_HEADLESS_PACKAGES=(xvfb x11vnc xauth util-linux x11-utils)
# scripts/bench on screen: its own virtual X server, clicks through XTest with xdotool's
# library, paints seen through the DAMAGE extension.
KV_SCREEN_BENCH_PACKAGES=(xvfb xauth util-linux x11-utils libxdo-dev libx11-dev libxdamage-dev libxfixes-dev)

# kv_start_xvfb WORK FIRST: a virtual X server on the first free display from FIRST on, that
# takes only clients holding a fresh cookie in WORK/Xauthority; exports DISPLAY and
# XAUTHORITY and adds the server's pid to the caller's array `pids`, which its clean-up ends.
kv_start_xvfb() {
    local work=$1 display=$2 started=0 cookie xvfb
    # xauth reads the cookie from standard input: it never shows on a command line.
    export XAUTHORITY="$work/Xauthority"
    : >"$XAUTHORITY"
    cookie=$(mcookie)
    for _ in $(seq 20); do
        while [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
        printf 'add :%s MIT-MAGIC-COOKIE-1 %s\n' "$display" "$cookie" | xauth -q source -
        Xvfb ":$display" -auth "$XAUTHORITY" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
        xvfb=$!
        pids+=("$xvfb")
        for _ in $(seq 50); do
            [ -e "/tmp/.X11-unix/X$display" ] && DISPLAY=":$display" timeout 5 xdpyinfo >/dev/null 2>&1 && break
            kill -0 "$xvfb" 2>/dev/null || break
            sleep 0.1
        done
        if kill -0 "$xvfb" 2>/dev/null; then
            started=1
            break
        fi
        wait "$xvfb" || true # reaped, so that its pid cannot name another process later
        unset 'pids[-1]'
        display=$((display + 1)) # taken meanwhile by another server: try the next
    done
    [ "$started" = 1 ] || { echo "The virtual X server did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
    export DISPLAY=":$display"
}

# kv_build DIR [cmake options...]
kv_build() {
    local dir=$1
    shift
    cmake -S "$KV_ROOT" -B "$dir" -G Ninja "$@"
    cmake --build "$dir" -j "$(nproc)"
}

# The station's tests read the text of its PDF reports with pdftotext.
KV_BUILD_PACKAGES+=(poppler-utils)
# The production database: Qt's SQLite and PostgreSQL drivers, and the PostgreSQL server
# the tests start for themselves (tests/pg_server.sh).
KV_BUILD_PACKAGES+=(libqt6sql6-sqlite libqt6sql6-psql postgresql)
