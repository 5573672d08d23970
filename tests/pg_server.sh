#!/usr/bin/env bash
# A throw-away PostgreSQL server for the tests: `start STATE` makes a cluster in a fresh
# temporary folder, reachable only over a Unix socket in that folder, and writes the folder
# into the file STATE; `stop STATE` stops it and removes both; `pause` and `resume` stop and
# start it again on the same cluster. Run as root (as CI is), the
# server runs as nobody, since PostgreSQL refuses to run as root.
set -euo pipefail
cmd=${1:?start or stop}
state=${2:?state file}
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -x "$bin/initdb" ] || { echo "PostgreSQL's server programs are missing (Debian's postgresql package)" >&2; exit 1; }

# Durability is not what the tests look at: fsync off keeps them quick. The benchmark sets
# KV3370_PG_FSYNC=on to time a server as a factory runs it.
fsync=${KV3370_PG_FSYNC:-off}

as_server() {
    if [ "$(id -u)" -eq 0 ]; then (cd / && runuser -u nobody -- "$@"); else "$@"; fi
}

stop() {
    [ -f "$state" ] || return 0
    local dir
    dir=$(cat "$state")
    if [ -n "$dir" ] && [ -d "$dir/data" ]; then
        as_server "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    case $dir in /tmp/kv3370-pg.*) rm -rf "$dir" ;; esac
    rm -f "$state"
}

case $cmd in
start)
    stop
    # Short: a Unix socket's path has room for about 100 characters.
    dir=$(mktemp -d /tmp/kv3370-pg.XXXXXX)
    chmod 755 "$dir"
    [ "$(id -u)" -eq 0 ] && chown nobody "$dir"
    if ! as_server "$bin/initdb" -D "$dir/data" -U kv3370 --auth=trust -E UTF8 --locale=C.UTF-8 \
            >"$dir/initdb.log" 2>&1; then
        cat "$dir/initdb.log" >&2
        rm -rf "$dir"
        exit 1
    fi
    if ! as_server "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
            -o "-k $dir -c listen_addresses= -c fsync=$fsync -c max_connections=200" start >/dev/null; then
        cat "$dir/server.log" >&2
        rm -rf "$dir"
        exit 1
    fi
    echo "$dir" >"$state"
    ;;
pause)
    # Stops the server but keeps its cluster, for a test that starts it again (resume).
    dir=$(cat "$state")
    as_server "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
    ;;
resume)
    dir=$(cat "$state")
    as_server "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-k $dir -c listen_addresses= -c fsync=$fsync -c max_connections=200" start >/dev/null
    ;;
stop) stop ;;
*) echo "usage: $0 start|stop|pause|resume STATE" >&2; exit 2 ;;
esac
