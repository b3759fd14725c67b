#!/usr/bin/env bash
# Deployment test: two server instances behind Debian's nginx, configured by deploy/nginx.conf
# with only the addresses changed. Shows requests reaching both instances, a killed instance
# being routed around, the front end served through the balancer, and the unit file passing
# systemd's own check.
#   usage: tests/deploy/run.sh QUORVANE_BINARY
set -uo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 QUORVANE_BINARY" >&2
    exit 2
fi
quorvane=$(realpath "$1")
root=$(cd "$(dirname "$0")/../.." && pwd)
nginx=$(command -v nginx || echo /usr/sbin/nginx)
if [ ! -x "$nginx" ]; then
    echo "nginx is missing (Debian package nginx; scripts/install-deps installs it)" >&2
    echo "0 passed, 1 failed"
    exit 1
fi

scratch=$(mktemp -d)
# nginx's workers run as an unprivileged user when it is started as root; they must reach
# the files below.
chmod 755 "$scratch"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$scratch"
}
trap cleanup EXIT

passed=0
failed=0
check() {
    local name=$1
    shift
    if "$@"; then
        echo "ok - $name"
        passed=$((passed + 1))
    else
        echo "FAILED - $name"
        failed=$((failed + 1))
    fi
}
finish() {
    if [ "$failed" -ne 0 ]; then
        echo "--- nginx error log ---"
        tail -n 30 "$scratch/error.log" 2>/dev/null
    fi
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit $?
}

# Starts an instance on a free port (PORT=0) and prints that port from its banner. It runs in a
# command substitution, so its pid reaches the cleanup list through the .pid file.
start_instance() {
    local name=$1
    (cd "$root" && exec env PORT=0 NO_COLOR=1 ACCESS_TOKEN=6f1d2c3b-4a5e-4f60-9b7a-8c9d0e1f2a3b \
        UPSTREAM_BASE_URL=https://127.0.0.1:9 "$quorvane" >"$scratch/$name.out" 2>"$scratch/$name.err") &
    echo $! >"$scratch/$name.pid"
    for _ in $(seq 100); do
        if grep -Eo 'http://127\.0\.0\.1:[0-9]+' "$scratch/$name.out" 2>/dev/null | head -n1 | grep -Eo '[0-9]+$'; then
            return 0
        fi
        sleep 0.1
    done
    echo "instance $name did not start:" >&2
    cat "$scratch/$name.out" "$scratch/$name.err" >&2
    return 1
}

port_a=$(start_instance a)
ok_a=$?
pids+=("$(cat "$scratch/a.pid")")
port_b=$(start_instance b)
ok_b=$?
pids+=("$(cat "$scratch/b.pid")")
if [ $ok_a -ne 0 ] || [ $ok_b -ne 0 ]; then
    failed=$((failed + 1))
    finish
fi

# deploy/nginx.conf with the instances' and the balancer's addresses put in.
write_site() {
    local listen=$1
    awk -v a="$port_a" -v b="$port_b" -v listen="$listen" '
        /^[[:space:]]*server 127\.0\.0\.1:8101/ { sub(/127\.0\.0\.1:8101/, "127.0.0.1:" a) }
        /^[[:space:]]*server 127\.0\.0\.1:8102/ { sub(/127\.0\.0\.1:8102/, "127.0.0.1:" b) }
        /^[[:space:]]*listen 80;/ { sub(/listen 80;/, "listen 127.0.0.1:" listen ";") }
        { print }' "$root/deploy/nginx.conf" >"$scratch/quorvane.conf"
    cat >"$scratch/nginx.conf" <<EOF
worker_processes 1;
pid $scratch/nginx.pid;
error_log $scratch/error.log notice;
events { worker_connections 256; }
http {
    access_log $scratch/access.log;
    client_body_temp_path $scratch/client_body;
    proxy_temp_path $scratch/proxy;
    fastcgi_temp_path $scratch/fastcgi;
    uwsgi_temp_path $scratch/uwsgi;
    scgi_temp_path $scratch/scgi;
    include $scratch/quorvane.conf;
}
EOF
}

# A free loopback port is found by trying (below the ephemeral range, where the instances and
# the clients get theirs): nginx gives up when its port is taken.
lb=
for _ in 1 2 3 4 5 6 7 8; do
    port=$((20000 + RANDOM % 12000))
    write_site "$port"
    "$nginx" -p "$scratch" -c "$scratch/nginx.conf" -e "$scratch/error.log" -g 'daemon off;' \
        2>>"$scratch/nginx.stderr" &
    nginx_pid=$!
    for _ in $(seq 50); do
        if curl -fs -o /dev/null "http://127.0.0.1:$port/healthz"; then
            lb=$port
            break
        fi
        kill -0 "$nginx_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -n "$lb" ]; then
        pids+=("$nginx_pid")
        break
    fi
    kill "$nginx_pid" 2>/dev/null
    wait "$nginx_pid" 2>/dev/null
done
if [ -z "$lb" ]; then
    echo "nginx did not start:" >&2
    tail -n 20 "$scratch/nginx.stderr" "$scratch/error.log" >&2
    failed=$((failed + 1))
    finish
fi
base="http://127.0.0.1:$lb"
echo "# instances on ports $port_a and $port_b, nginx on $lb"

hits() {
    grep -c '^NotImplemented from: getroute$' "$scratch/$1.out"
}

spread_requests() {
    local i
    for i in $(seq 1 20); do
        curl -fs -o /dev/null "$base/getroute?n=$i" || return 1
    done
    sleep 0.2 # the instances' standard output is written after the answer
    echo "# after 20 requests: instance a printed $(hits a), instance b $(hits b)"
    [ "$(hits a)" -gt 0 ] && [ "$(hits b)" -gt 0 ] && [ $(($(hits a) + $(hits b))) -ge 20 ]
}
check "requests through the balancer reach both instances" spread_requests

health() {
    [ "$(curl -fs "$base/healthz")" = "{}" ]
}
check "the health path answers {} through the balancer" health

front_end() {
    local headers=$scratch/index.headers
    curl -fs -D "$headers" -o "$scratch/index.html" "$base/" || return 1
    grep -qi '^content-type: text/html; charset=utf-8' "$headers" || return 1
    grep -q '<title>Quorvane' "$scratch/index.html" || return 1
    local f
    for f in app.js style.css stations.json manifest.json icon.svg; do
        curl -fs -o "$scratch/$f" "$base/$f" || return 1
        cmp -s "$scratch/$f" "$root/dist/$f" || return 1
    done
    # A compressed answer is allowed too (gzip is on for the front end's types).
    curl -fs --compressed -o "$scratch/app.gz.js" "$base/app.js" && cmp -s "$scratch/app.gz.js" "$root/dist/app.js"
}
check "the front end is served through the balancer, file for file" front_end

killed_instance() {
    local pid before_b
    pid=$(cat "$scratch/a.pid")
    kill -9 "$pid"
    wait "$pid" 2>/dev/null
    before_b=$(hits b)
    local i
    for i in $(seq 1 10); do
        [ "$(curl -s -o /dev/null -w '%{http_code}' "$base/getroute?after=$i")" = 200 ] || return 1
    done
    curl -fs -o /dev/null "$base/" || return 1
    sleep 0.2
    echo "# after killing a: 10 of 10 answered, instance b printed $(($(hits b) - before_b)) more"
    [ $(($(hits b) - before_b)) -eq 10 ]
}
check "a killed instance is routed around: every request still answered" killed_instance

unit_file() {
    command -v systemd-analyze >/dev/null || { echo "# systemd-analyze missing: unit not checked"; return 0; }
    # verify wants the binary the unit names to exist; point it at the one under test.
    sed -e "s|^ExecStart=.*|ExecStart=$quorvane|" -e "s|^WorkingDirectory=.*|WorkingDirectory=$root|" \
        -e "s|^EnvironmentFile=|EnvironmentFile=-|" "$root/deploy/quorvane.service" >"$scratch/quorvane.service"
    local out
    out=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify "$scratch/quorvane.service" 2>&1)
    # Outside a booted systemd (containers, CI) verify still checks the syntax and the
    # directives; it only complains about not reaching the manager.
    out=$(echo "$out" | grep -v -e 'Failed to connect' -e 'System has not been booted' -e 'bus' -e '^$')
    [ -z "$out" ] || { echo "$out"; return 1; }
}
check "deploy/quorvane.service passes systemd-analyze verify" unit_file

finish
