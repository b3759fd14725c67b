#!/usr/bin/env bash
# Deployment test: two server instances behind Debian's nginx, configured by deploy/nginx.conf
# with only the addresses changed. Shows requests reaching both instances, the health probe on
# the admin ports, a rolling restart under load without a failed request, a killed instance
# being routed around, the front end served through the balancer, and both unit files passing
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

# shellcheck source=../support/check.sh
. "$root/tests/support/check.sh"
finish() {
    if [ "$failed" -ne 0 ]; then
        echo "--- nginx error log ---"
        tail -n 30 "$scratch/error.log" 2>/dev/null
    fi
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit $?
}

# Starts an instance (on PORT, default a free one) and prints its port from its banner. It runs
# in a command substitution, so its pid reaches the cleanup list through the .pid file (written
# by the shell that then becomes the server) and its exit status lands in the .status file; its
# admin port goes to the .admin file.
start_instance() {
    local name=$1 port=${2:-0} admin=${3:-0}
    rm -f "$scratch/$name.status"
    (
        cd "$root" && env PORT="$port" NO_COLOR=1 ACCESS_TOKEN=6f1d2c3b-4a5e-4f60-9b7a-8c9d0e1f2a3b \
            ADMIN_ADDRESS=127.0.0.1:$admin BIND_ADDRESS=127.0.0.1 UPSTREAM_BASE_URL=https://127.0.0.1:9 \
            sh -c 'echo $$ >"$0"; exec "$@"' "$scratch/$name.pid" "$quorvane" \
            >"$scratch/$name.out" 2>"$scratch/$name.err"
        echo $? >"$scratch/$name.status"
    ) </dev/null >/dev/null 2>&1 &
    for _ in $(seq 100); do
        # The admin port's line follows the banner.
        if grep -q 'metrics on http://' "$scratch/$name.err" 2>/dev/null; then
            grep -Eo 'metrics on http://127\.0\.0\.1:[0-9]+' "$scratch/$name.err" | grep -Eo '[0-9]+$' >"$scratch/$name.admin"
            grep -Eo 'http://127\.0\.0\.1:[0-9]+' "$scratch/$name.out" | head -n1 | grep -Eo '[0-9]+$'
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
    awk -v a="$port_a" -v b="$port_b" -v aa="$(cat "$scratch/a.admin")" -v ab="$(cat "$scratch/b.admin")" \
        -v listen="$listen" -v scratch="$scratch" '
        /^[[:space:]]*server 127\.0\.0\.1:8101/ { sub(/127\.0\.0\.1:8101/, "127.0.0.1:" a) }
        /^[[:space:]]*server 127\.0\.0\.1:8102/ { sub(/127\.0\.0\.1:8102/, "127.0.0.1:" b) }
        /^[[:space:]]*server 127\.0\.0\.1:18101/ { sub(/127\.0\.0\.1:18101/, "127.0.0.1:" aa) }
        /^[[:space:]]*server 127\.0\.0\.1:18102/ { sub(/127\.0\.0\.1:18102/, "127.0.0.1:" ab) }
        /^[[:space:]]*listen 80;/ { sub(/listen 80;/, "listen 127.0.0.1:" listen ";") }
        /^[[:space:]]*access_log \/var\/log\/nginx\// { sub(/\/var\/log\/nginx\/[^ ]*/, scratch "/access.log") }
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

# The balancer's log says which instance answered, with its status and times.
upstream_log() {
    grep -qE "\"GET /getroute\\?n=20 HTTP/1.1\" 200 .* upstream=127\.0\.0\.1:($port_a|$port_b) status=200 connect=[0-9.]+ head=[0-9.]+ time=[0-9.]+$" \
        "$scratch/access.log"
}
check "the access log names the instance that answered, its status and times" upstream_log

health() {
    [ "$(curl -fs "$base/healthz")" = ok ] || return 1
    # The probe reaches the admin ports, not the public ones: it prints nothing there.
    local before
    before=$(($(hits a) + $(hits b)))
    curl -fs -o /dev/null "$base/healthz" && curl -fs -o /dev/null "$base/healthz"
    sleep 0.2
    [ $(($(hits a) + $(hits b))) -eq "$before" ]
}
check "the health probe answers ok from the instances' admin ports" health

# Stops an instance with SIGTERM and waits (up to 20 s) for it to end; true when it exited 0.
stop_instance() {
    kill -TERM "$(cat "$scratch/$1.pid")"
    for _ in $(seq 200); do
        if [ -s "$scratch/$1.status" ]; then
            echo "# instance $1 exited with status $(cat "$scratch/$1.status") after SIGTERM"
            [ "$(cat "$scratch/$1.status")" = 0 ]
            return
        fi
        sleep 0.1
    done
    return 1
}

# Load through the balancer while each instance in turn gets SIGTERM and is started again on
# its port: every request must be answered 200 (nginx moves on from a refused connection, and
# the stopping instance finishes what it holds). The next one is stopped only once the
# balancer sends requests to the restarted one again. Four clients, each at most 6,000
# requests.
rolling_restart() {
    local stop=$scratch/load.stop
    rm -f "$stop"
    local clients=() c
    for c in 1 2 3 4; do
        (
            n=0 bad=0
            while [ ! -e "$stop" ] && [ $n -lt 2000 ]; do
                for target in /getroute "/app.js" /; do
                    code=$(curl -s -o /dev/null -w '%{http_code}' "$base$target?c=$c&n=$n")
                    [ "$code" = 200 ] || { bad=$((bad + 1)); echo "# $target: $code" >&2; }
                done
                n=$((n + 1))
            done
            echo "$n $bad" >"$scratch/load.$c"
        ) &
        clients+=($!)
    done
    sleep 0.5
    local name status=0
    for name in a b; do
        local port
        port=$([ $name = a ] && echo "$port_a" || echo "$port_b")
        stop_instance $name || { echo "# instance $name did not exit 0 on SIGTERM"; status=1; }
        start_instance "$name" "$port" "$(cat "$scratch/$name.admin")" >/dev/null || status=1
        pids+=("$(cat "$scratch/$name.pid")")
        local waited=0
        while [ "$(hits $name)" -eq 0 ] && [ $waited -lt 300 ]; do
            sleep 0.1
            waited=$((waited + 1))
        done
        [ "$(hits $name)" -gt 0 ] || { echo "# the balancer never came back to $name"; status=1; }
    done
    touch "$stop"
    for c in "${clients[@]}"; do wait "$c"; done
    local total=0 failures=0 n bad
    for c in 1 2 3 4; do
        read -r n bad <"$scratch/load.$c"
        total=$((total + 3 * n))
        failures=$((failures + bad))
    done
    echo "# rolling restart: $total requests, $failures failed"
    [ "$status" -eq 0 ] && [ "$failures" -eq 0 ] && [ "$total" -gt 0 ]
}
check "a rolling restart under load fails no request" rolling_restart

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

unit_files() {
    command -v systemd-analyze >/dev/null || { echo "# systemd-analyze missing: units not checked"; return 0; }
    # verify wants the binary the unit names to exist; point it at the one under test.
    local unit out status=0
    for unit in quorvane.service quorvane@.service; do
        sed -e "s|^ExecStart=.*|ExecStart=$quorvane|" -e "s|^WorkingDirectory=.*|WorkingDirectory=$root|" \
            -e "s|^EnvironmentFile=/|EnvironmentFile=-/|" "$root/deploy/$unit" >"$scratch/$unit"
    done
    # The template is checked through an instance of it.
    for unit in quorvane.service quorvane@8101.service; do
        out=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$scratch/$unit" 2>&1)
        # Outside a booted systemd (containers, CI) verify still checks the syntax and the
        # directives; it only complains about not reaching the manager.
        out=$(echo "$out" | grep -v -e 'Failed to connect' -e 'System has not been booted' -e 'bus' -e '^$')
        [ -z "$out" ] || { echo "$unit: $out"; status=1; }
    done
    grep -q '^Type=notify$' "$scratch/quorvane.service" && grep -q '^TimeoutStopSec=' "$scratch/quorvane@.service" || status=1
    return $status
}
check "deploy/quorvane.service and deploy/quorvane@.service pass systemd-analyze verify" unit_files

finish
