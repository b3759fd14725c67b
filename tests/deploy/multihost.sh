#!/usr/bin/env bash
# Several hosts: three instances of the real server, each in its own network namespace, behind
# HAProxy configured by deploy/haproxy.cfg (its runtime socket, log target and user set for the
# test; the addresses 10.0.0.11-13 and the ports are the file's own, inside a namespace of the
# test's), one fake departure service over TLS, and a bounded load on /, a file and both
# train routes with every answer checked to the byte (tests/deploy/load.py). Then:
#   - deploy/rolling-restart across all three hosts with 2 s gaps: no request fails;
#   - one host partitioned for 10 s (nftables drops its traffic): none fails, none waits 3 s;
#   - one host held to 5% of a CPU (cgroup cpu quota): HAProxy's agent weight for it falls,
#     and the p99 of the balancer's own times (%Ta in its log) stays under 100 ms.
# Namespaces, the nft table and the cgroup carry this run's pid and go on exit.
#   usage: tests/deploy/multihost.sh QUORVANE_BINARY FAKE_UPSTREAM_BINARY
#   exit 77 (skipped) without root or without haproxy, nft, ip or python3.
set -uo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 QUORVANE_BINARY FAKE_UPSTREAM_BINARY" >&2
    exit 2
fi
quorvane=$(realpath "$1")
fake=$(realpath "$2")
root=$(cd "$(dirname "$0")/../.." && pwd)

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: network namespaces need root"
    exit 77
fi
for tool in haproxy nft ip python3 curl; do
    if ! command -v "$tool" >/dev/null; then
        echo "skipped: $tool is missing (scripts/install-deps test installs it)"
        exit 77
    fi
done

id=qvm$$
lb=$id-lb
hosts=(1 2 3)
scratch=$(mktemp -d)
chmod 755 "$scratch"
cgroup=

cleanup() {
    local f ns
    for f in "$scratch"/*.pid; do
        [ -f "$f" ] && kill -9 "$(cat "$f")" 2>/dev/null
    done
    # Whatever else still runs in this run's namespaces (a replacement whose pid file was
    # written over) goes too: a namespace lives as long as a process in it.
    for ns in "$lb" "$id-h1" "$id-h2" "$id-h3"; do
        for f in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$f" 2>/dev/null; done
    done
    sleep 0.2
    if [ -n "$cgroup" ] && [ -d "$cgroup" ]; then
        # Whatever is left in it moves back to the root group before it goes.
        for f in $(cat "$cgroup/cgroup.procs" 2>/dev/null); do
            echo "$f" >"$(dirname "$cgroup")/cgroup.procs" 2>/dev/null
        done
        rmdir "$cgroup" 2>/dev/null
    fi
    local h
    for h in "${hosts[@]}"; do ip netns del "$id-h$h" 2>/dev/null; done
    ip netns del "$lb" 2>/dev/null
    if [ -n "${KEEP_SCRATCH:-}" ]; then echo "# kept $scratch"; else rm -rf "$scratch"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck source=../support/check.sh
. "$root/tests/support/check.sh"
finish() {
    if [ "$failed" -ne 0 ]; then
        echo "--- haproxy (last lines) ---"
        grep -v '" 200 \| 200 [0-9]* ----' "$scratch/haproxy.log" 2>/dev/null | tail -n 20
        local h
        for h in "${hosts[@]}"; do
            echo "--- host $h (last lines) ---"
            tail -n 5 "$scratch/host$h.err" 2>/dev/null
        done
    fi
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit $?
}
fatal() {
    echo "$1" >&2
    failed=$((failed + 1))
    finish
}

inNs() {
    local ns=$1
    shift
    ip netns exec "$ns" "$@"
}

# The network: the balancer's namespace holds a bridge at 10.0.0.1/24; host N's namespace is
# joined to it by a veth pair and has 10.0.0.1N.
ip netns add "$lb" || fatal "cannot make network namespaces"
inNs "$lb" ip link set lo up
inNs "$lb" ip link add br0 type bridge
inNs "$lb" ip addr add 10.0.0.1/24 dev br0
inNs "$lb" ip link set br0 up
for h in "${hosts[@]}"; do
    ip netns add "$id-h$h"
    inNs "$lb" ip link add "host$h" type veth peer name eth0 netns "$id-h$h"
    inNs "$lb" ip link set "host$h" master br0 up
    inNs "$id-h$h" ip link set lo up
    inNs "$id-h$h" ip addr add "10.0.0.1$h/24" dev eth0
    inNs "$id-h$h" ip link set eth0 up
done

# The departure service, in the balancer's namespace (so a partitioned host loses it too).
ip netns exec "$lb" "$fake" --fixtures "$root/tests/fixtures/upstream" --ca-out "$scratch/ca.pem" --address 10.0.0.1 \
    >"$scratch/fake.out" 2>&1 &
echo $! >"$scratch/fake.pid"
disown
for _ in $(seq 100); do
    grep -q '^listening on' "$scratch/fake.out" 2>/dev/null && break
    sleep 0.05
done
upstreamPort=$(sed -n 's/^listening on //p' "$scratch/fake.out")
[ -n "$upstreamPort" ] || fatal "the fake upstream did not start: $(cat "$scratch/fake.out")"

# Starts host N's instance as its unit would (working directory with dist/, the settings of
# /etc/default/quorvane for several hosts) and waits for its admin port.
startHost() {
    local h=$1
    : >"$scratch/host$h.err"
    (
        cd "$root" && exec ip netns exec "$id-h$h" env PORT=8100 BIND_ADDRESS="10.0.0.1$h" \
            ADMIN_ADDRESS="10.0.0.1$h:9100" ADMIN_PUBLIC=1 DRAIN_SECONDS=10 NO_COLOR=1 \
            ACCESS_TOKEN=6f1d2c3b-4a5e-4f60-9b7a-8c9d0e1f2a3b UPSTREAM_BASE_URL="https://10.0.0.1:$upstreamPort" \
            SSL_CERT_FILE="$scratch/ca.pem" "$quorvane"
    ) </dev/null >"$scratch/host$h.out" 2>>"$scratch/host$h.err" &
    echo $! >"$scratch/host$h.pid"
    disown
    local _
    for _ in $(seq 200); do
        grep -q 'metrics on http://' "$scratch/host$h.err" && return 0
        kill -0 "$(cat "$scratch/host$h.pid")" 2>/dev/null || break
        sleep 0.05
    done
    echo "host $h did not start:" >&2
    tail -n 5 "$scratch/host$h.err" >&2
    return 1
}
# What systemctl stop and restart do to a Type=notify unit: SIGTERM, wait for the drained exit
# (the unit's 15 s stop timeout); restart then starts the replacement and waits for it to
# listen.
cat >"$scratch/stop-host" <<EOF
#!/usr/bin/env bash
set -u
h=\${1#host}
pid=\$(cat "$scratch/host\$h.pid")
kill -TERM "\$pid"
for _ in \$(seq 300); do kill -0 "\$pid" 2>/dev/null || exit 0; sleep 0.05; done
echo "host \$h did not stop" >&2
exit 1
EOF
cat >"$scratch/restart-host" <<EOF
#!/usr/bin/env bash
set -u
"$scratch/stop-host" "\$1" || exit 1
. "$scratch/start-host.sh"
startHost "\${1#host}"
EOF
chmod 755 "$scratch/stop-host" "$scratch/restart-host"
{
    declare -p id scratch root quorvane upstreamPort
    declare -f startHost
} >"$scratch/start-host.sh"

for h in "${hosts[@]}"; do
    startHost "$h" || fatal "an instance did not start"
done

# deploy/haproxy.cfg with the runtime socket in the scratch directory, its log on standard
# error (for the times) and no user switch; nothing else changed.
sed -e "s|^\(    stats socket \)/run/haproxy/admin.sock|\1$scratch/haproxy.sock|" \
    -e 's|^    log /dev/log local0$|    log stderr format raw local0|' \
    -e '/^    user haproxy$/d' -e '/^    group haproxy$/d' \
    "$root/deploy/haproxy.cfg" >"$scratch/haproxy.cfg"
grep -q "$scratch/haproxy.sock" "$scratch/haproxy.cfg" && grep -q '^    log stderr' "$scratch/haproxy.cfg" ||
    fatal "deploy/haproxy.cfg no longer has the lines this test changes"
ip netns exec "$lb" haproxy -db -f "$scratch/haproxy.cfg" >/dev/null 2>"$scratch/haproxy.log" &
echo $! >"$scratch/haproxy.pid"
disown

api() {
    python3 - "$scratch/haproxy.sock" "$*" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(5)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\n")
out = b""
while True:
    d = s.recv(65536)
    if not d:
        break
    out += d
sys.stdout.write(out.decode())
EOF
}
# "host1 UP 100" per server: its status (spaces as _, so "UP_1/2" while it is going down) and
# its current weight.
serverStates() {
    api show stat 2>/dev/null | awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
        $1 == "quorvane" && $2 ~ /^host/ { status = $col["status"]; gsub(/ /, "_", status); print $2, status, $col["weight"] }'
}
allUp() {
    [ "$(serverStates | awk '$2 == "UP"' | wc -l)" -eq 3 ]
}
waitAllUp() {
    local _
    for _ in $(seq "${1:-100}"); do
        allUp && return 0
        sleep 0.1
    done
    return 1
}
waitAllUp 150 || fatal "HAProxy did not report the three servers UP: $(serverStates | paste -sd' ')"

# The answers expected to the byte: the file from dist/, the train list as the fake sends it,
# the page and the next train as one instance answers them directly.
inNs "$lb" curl -fs -o "$scratch/expect.page" "http://10.0.0.11:8100/"
inNs "$lb" curl -fs -o "$scratch/expect.next" "http://10.0.0.11:8100/getnexttraintimes?from=KGX&to=CBG"
[ -s "$scratch/expect.page" ] && [ "$(cat "$scratch/expect.next")" = '{"sta":"14:44","eta":"On time"}' ] ||
    fatal "the instance's own answers are not the expected ones: $(cat "$scratch/expect.next")"
expectations=(
    --expect "/=$scratch/expect.page"
    --expect "/app.js=$root/dist/app.js"
    --expect "/gettrains?from=KGX&to=CBG=$root/tests/fixtures/upstream/all-KGX-CBG.json"
    --expect "/getnexttraintimes?from=KGX&to=CBG=$scratch/expect.next"
)
echo "# three hosts in namespaces $id-h1..3, HAProxy in $lb, the departure service on 10.0.0.1:$upstreamPort"

# Starts the load in the balancer's namespace; stopLoad ends it and puts its figures in
# $summary.
startLoad() {
    rm -f "$scratch/load.stop" "$scratch/load.json"
    ip netns exec "$lb" python3 "$root/tests/deploy/load.py" --url http://127.0.0.1:80 "${expectations[@]}" \
        --workers 8 --max-seconds "$1" --max-requests 400000 --stop-file "$scratch/load.stop" \
        --out "$scratch/load.json" &
    echo $! >"$scratch/load.pid"
    logStart=$(wc -l <"$scratch/haproxy.log")
}
stopLoad() {
    touch "$scratch/load.stop"
    wait "$(cat "$scratch/load.pid")"
    rm -f "$scratch/load.pid"
    logEnd=$(wc -l <"$scratch/haproxy.log")
    summary=$(python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); print(" ".join(f"{k}={r[k]}" for k in ("requests", "failures", "worst_wait", "p50", "p99", "seconds")))' "$scratch/load.json")
}
loadField() {
    python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$scratch/load.json" "$1"
}
loadFailures() {
    python3 -c 'import json, sys; [print("#  ", *f) for f in json.load(open(sys.argv[1]))["first_failures"]]' "$scratch/load.json"
}
# The p99 and the worst of HAProxy's own total time (%Ta, ms) over the requests it logged
# during the last load.
balancerTimes() {
    sed -n "$((logStart + 1)),${logEnd}p" "$scratch/haproxy.log" | awk '$5 ~ /^-?[0-9]+\/-?[0-9]+\/-?[0-9]+\/-?[0-9]+\/-?[0-9]+$/ {
            split($5, t, "/"); print t[5] }' | sort -n | awk '{ v[NR] = $1 } END {
            if (NR == 0) { print "none"; exit } i = int(NR * 0.99); if (i < 1) i = 1; print "p99=" v[i] "ms max=" v[NR] "ms lines=" NR }'
}

warm_up() {
    startLoad 3
    sleep 1
    stopLoad
    echo "# warm-up: $summary"
    [ "$(loadField failures)" -eq 0 ] && [ "$(loadField requests)" -gt 0 ] || { loadFailures; return 1; }
}
check "the balancer spreads a checked load over three hosts" warm_up

rolling_deploy() {
    startLoad 90
    sleep 1
    local status=0
    "$root/deploy/rolling-restart" --socket "$scratch/haproxy.sock" --gap 2 --up-timeout 20 \
        --restart "$scratch/restart-host {server}" >"$scratch/rolling.out" 2>&1 || status=1
    sleep 1
    stopLoad
    echo "# rolling deploy: $summary; at the balancer $(balancerTimes)"
    sed 's/^/#   /' "$scratch/rolling.out"
    [ "$status" -eq 0 ] || { echo "# rolling-restart failed"; return 1; }
    allUp || { echo "# not all UP after it: $(serverStates | paste -sd' ')"; return 1; }
    # Every instance is a new one.
    [ "$(grep -c 'restart-host' "$scratch/rolling.out")" -eq 3 ] || return 1
    [ "$(loadField failures)" -eq 0 ] || { loadFailures; return 1; }
}
check "a rolling deploy across the three hosts with 2 s gaps fails no request" rolling_deploy

# The failure modes of the script itself: a restart command that fails, a server that never
# comes back. Each must stop the run with a message and exit 1, leaving the others untouched.
rolling_failures() {
    local out status=0
    out=$("$root/deploy/rolling-restart" --socket "$scratch/haproxy.sock" --restart false host2 2>&1) && status=1
    grep -q 'host2: the restart command failed (exit status 1); host2 is left in maintenance' <<<"$out" || { echo "$out"; status=1; }
    [ "$(serverStates | awk '$1 == "host2" { print $2 }')" = MAINT ] || status=1
    api set server quorvane/host2 state ready >/dev/null
    waitAllUp 100 || status=1
    # A restart that leaves the instance stopped: DOWN at the bound.
    out=$("$root/deploy/rolling-restart" --socket "$scratch/haproxy.sock" --up-timeout 2 \
        --restart "$scratch/stop-host host3" host3 2>&1) && status=1
    grep -q 'host3: not UP 2 s after its restart (status DOWN' <<<"$out" || { echo "$out"; status=1; }
    startHost 3 || status=1
    waitAllUp 100 || status=1
    out=$("$root/deploy/rolling-restart" --socket "$scratch/haproxy.sock" --restart true host9 2>&1) && status=1
    grep -q 'not in backend quorvane: host9' <<<"$out" || { echo "$out"; status=1; }
    return $status
}
check "rolling-restart stops with a clear message when a restart fails or a server stays down" rolling_failures

partition() {
    waitAllUp 100 || return 1
    startLoad 60
    sleep 2
    inNs "$id-h2" nft -f - <<EOF
table inet $id {
    chain input { type filter hook input priority 0; policy accept; iifname "eth0" drop; }
    chain output { type filter hook output priority 0; policy accept; oifname "eth0" drop; }
}
EOF
    local marked=
    local _
    for _ in $(seq 100); do
        sleep 0.1
        [ -z "$marked" ] && [ "$(serverStates | awk '$1 == "host2" { print $2 }')" = DOWN ] && marked=$SECONDS
    done
    inNs "$id-h2" nft delete table inet "$id"
    waitAllUp 100
    sleep 1
    stopLoad
    echo "# partition of host 2 for 10 s: $summary; at the balancer $(balancerTimes)"
    [ -n "$marked" ] || { echo "# HAProxy never marked host2 DOWN"; return 1; }
    allUp || { echo "# host2 did not come back: $(serverStates | paste -sd' ')"; return 1; }
    [ "$(loadField failures)" -eq 0 ] || { loadFailures; return 1; }
    python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1]))["worst_wait"] > 3.0)' "$scratch/load.json" ||
        { echo "# a request waited more than 3 s"; return 1; }
}
check "a host partitioned for 10 s: no request fails or waits 3 s" partition

# A cgroup for one process with a CPU quota (cgroup v2 cpu.max, else v1's cfs quota).
starveHost() {
    local h=$1 pid
    pid=$(cat "$scratch/host$h.pid")
    if [ -f /sys/fs/cgroup/cgroup.controllers ] && grep -qw cpu /sys/fs/cgroup/cgroup.controllers; then
        echo +cpu >/sys/fs/cgroup/cgroup.subtree_control 2>/dev/null
        cgroup=/sys/fs/cgroup/$id
        mkdir "$cgroup" && echo "5000 100000" >"$cgroup/cpu.max" || return 1
    elif [ -d /sys/fs/cgroup/cpu ]; then
        cgroup=/sys/fs/cgroup/cpu/$id
        mkdir "$cgroup" && echo 100000 >"$cgroup/cpu.cfs_period_us" && echo 5000 >"$cgroup/cpu.cfs_quota_us" || return 1
    else
        echo "# no cgroup cpu controller here"
        return 1
    fi
    # v1 moves threads one by one (through tasks), v2 the whole process.
    if [ -f "$cgroup/tasks" ]; then
        local t
        for t in /proc/"$pid"/task/*; do echo "${t##*/}" >"$cgroup/tasks"; done
    else
        echo "$pid" >"$cgroup/cgroup.procs"
    fi
}
releaseHost() {
    local t parent
    parent=$(dirname "$cgroup")
    if [ -f "$cgroup/tasks" ]; then
        for t in $(cat "$cgroup/tasks"); do echo "$t" >"$parent/tasks"; done
    else
        for t in $(cat "$cgroup/cgroup.procs"); do echo "$t" >"$parent/cgroup.procs"; done
    fi
    rmdir "$cgroup" && cgroup=
}

agentAnswers() {
    ip netns exec "$lb" python3 - <<'EOF'
import re, socket, sys
s = socket.create_connection(("10.0.0.11", 9100), timeout=1.5)
s.sendall(b"agent\n")
try:
    line = s.recv(100).decode(errors="replace")
except OSError:
    line = ""
sys.exit(0 if re.match(r"(up|down|drain)\b", line) else 1)
EOF
}
# The balancer learns of the starved host from its agent line (a weight that falls with the
# loops' lag, within a few agent-inter periods); once told, the p99 of its own times holds.
starved_host() {
    waitAllUp 100 || return 1
    agentAnswers || { echo "# the admin port answers no agent line"; return 1; }
    starveHost 3 || return 1
    startLoad 40
    local weight=100 w told=
    local until=$((SECONDS + 15))
    while [ $SECONDS -lt $until ]; do
        sleep 0.5
        w=$(serverStates | awk '$1 == "host3" { print $3 }')
        [ -n "$w" ] && [ "$w" -lt "$weight" ] && weight=$w
        [ "$weight" -lt 100 ] && told=$SECONDS && break
    done
    stopLoad
    echo "# host 3 at 5% of a CPU, until its weight fell: $summary; at the balancer $(balancerTimes)"
    [ -n "$told" ] || { releaseHost; echo "# the agent weight of the starved host did not fall"; return 1; }
    # A few more agent checks (one a second) let the weight follow the lag down.
    sleep 3
    startLoad 10
    sleep 10
    w=$(serverStates | awk '$1 == "host3" { print $3 }')
    stopLoad
    releaseHost
    local times
    times=$(balancerTimes)
    echo "# then: $summary; at the balancer $times; host 3's weight $w of 100"
    [ "$(loadField failures)" -eq 0 ] || { loadFailures; return 1; }
    local p99=${times#p99=}
    p99=${p99%%ms*}
    [ "$p99" -lt 100 ] || { echo "# the p99 at the balancer is ${p99} ms"; return 1; }
}
check "a host held to 5% of a CPU: its weight falls, the balancer's p99 stays under 100 ms" starved_host

finish
