#!/usr/bin/env bash
# `make demo` as a user meets it: scripts/demo started on a free port with ready binaries.
# It listens on 127.0.0.1 only, and its boards are samples moved to the present. Both
# directions of the sample journey, a second journey and a journey without a sample board each
# get their own answer; a second demo on the port in use stops before it prints anything else;
# the demo stops both of its processes when told to.
#   usage: tests/demo/run.sh QUORVANE_BINARY FAKE_UPSTREAM_BINARY
set -uo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 QUORVANE_BINARY FAKE_UPSTREAM_BINARY" >&2
    exit 2
fi
root=$(cd "$(dirname "$0")/../.." && pwd)
QUORVANE=$(realpath "$1")
FAKE_UPSTREAM=$(realpath "$2")
export QUORVANE FAKE_UPSTREAM NO_COLOR=1
scratch=$(mktemp -d)
demo=
cleanup() {
    [ -n "$demo" ] && kill "$demo" 2>/dev/null && wait "$demo" 2>/dev/null
    rm -rf "$scratch"
}
trap cleanup EXIT

# shellcheck source=../support/check.sh
. "$root/tests/support/check.sh"
finish() {
    if [ "$failed" -ne 0 ]; then
        echo "--- demo output ---"
        cat "$scratch/demo.out" "$scratch/demo.err" 2>/dev/null | tail -n 40
    fi
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit $?
}

PORT=0 "$root/scripts/demo" >"$scratch/demo.out" 2>"$scratch/demo.err" &
demo=$!
port=
for _ in $(seq 300); do
    port=$(sed -n 's|^  Open  http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$scratch/demo.out")
    [ -n "$port" ] && break
    kill -0 "$demo" 2>/dev/null || break
    sleep 0.1
done
started() { [ -n "$port" ]; }
check "the demo starts on a free port and says where to open it" started
[ -n "$port" ] || finish

get() { curl -fsS "http://127.0.0.1:$port$1"; }

# Listeners on the port, as /proc/net/tcp* write their local addresses ("0100007F" is 127.0.0.1).
listenersOn() {
    local hex
    hex=$(printf '%04X' "$1")
    awk -v port="$hex" 'FNR > 1 && $4 == "0A" { n = split($2, a, ":"); if (a[n] == port) print a[1] }' \
        /proc/net/tcp /proc/net/tcp6 2>/dev/null
}
loopback_only() {
    local found
    found=$(listenersOn "$port" | sort -u)
    [ "$found" = 0100007F ] || { echo "# listeners: $found"; return 1; }
}
check "the demo listens on 127.0.0.1 only" loopback_only

# Minutes after midnight of "HH:MM".
minutesOf() { echo $((10#${1%%:*} * 60 + 10#${1##*:})); }
# The first train of the first sample board leaves a few minutes from now on the UK clock, the
# board says it was made now, and it is marked as a sample.
boards_are_live_samples() {
    local board made first now ahead
    board=$(get '/gettrains?from=KGX&to=CBG') || return 1
    made=$(grep -o '"generatedAt":"[^"]*"' <<<"$board" | sed 's/.*:"\(.*\)"/\1/')
    first=$(grep -o '"std":"[0-9:]*"' <<<"$board" | head -n 1 | grep -o '[0-9][0-9]:[0-9][0-9]')
    now=$(TZ=Europe/London date +%H:%M)
    ahead=$((($(minutesOf "$first") - $(minutesOf "$now") + 1440) % 1440))
    ((ahead >= 5 && ahead <= 8)) || { echo "# first train $first at $now"; return 1; }
    (($(date +%s) - $(date -d "$made" +%s) < 60)) || { echo "# made $made"; return 1; }
    grep -q '^{"sampleBoard":true,' <<<"$board" || { echo "# no sample mark"; return 1; }
    # The late train keeps its delay: booked 14:52, expected 15:03 in the sample.
    local second
    second=$(grep -o '"std":"[0-9:]*","etd":"[0-9:]*"' <<<"$board" | head -n 1 | grep -o '[0-9][0-9]:[0-9][0-9]' | tr '\n' ' ')
    set -- $second
    [ $((($(minutesOf "$2") - $(minutesOf "$1") + 1440) % 1440)) -eq 11 ] || { echo "# late train: $second"; return 1; }
}
check "the sample boards are moved to the present and marked as samples" boards_are_live_samples

# The booked time of the first train of a board.
firstTrain() { get "/gettrains?$1" | grep -o '"std":"[0-9:]*"' | head -n 1 | grep -o '[0-9][0-9]:[0-9][0-9]'; }
# The board's own station and filter names: "from|to".
boardNames() {
    local board
    board=$(get "/gettrains?$1") || return 1
    printf '%s|%s\n' "$(grep -o '"locationName":"[^"]*","crs":"[A-Z]*","filterLocationName"' <<<"$board" |
        sed 's/^"locationName":"\([^"]*\)".*/\1/')" \
        "$(grep -o '"filterLocationName":"[^"]*"' <<<"$board" | sed 's/.*:"\(.*\)"/\1/')"
}
# The origin and destination of every service on the board, one "origin>destination" a line.
serviceEnds() {
    get "/gettrains?$1" | grep -o '"origin":\[{"locationName":"[^"]*"\|"destination":\[{"locationName":"[^"]*"' |
        sed 's/.*"locationName":"//; s/"$//' | paste -d '>' - -
}

swap_shows_the_reverse_board() {
    local there back
    there=$(boardNames 'from=KGX&to=CBG') && back=$(boardNames 'from=CBG&to=KGX') || return 1
    [ "$there" = "London Kings Cross|Cambridge" ] && [ "$back" = "Cambridge|London Kings Cross" ] ||
        { echo "# boards: $there / $back"; return 1; }
    # Every train of the reverse board leaves Cambridge for London, none goes to Cambridge.
    local ends
    ends=$(serviceEnds 'from=CBG&to=KGX')
    [ -n "$ends" ] && ! grep -v '^Cambridge>London Kings Cross$' <<<"$ends" ||
        { echo "# services: $ends"; return 1; }
    [ "$(get '/getnexttraintimes?from=KGX&to=CBG')" = "{\"sta\":\"$(firstTrain 'from=KGX&to=CBG')\",\"eta\":\"On time\"}" ] &&
        [ "$(get '/getnexttraintimes?from=CBG&to=KGX')" = "{\"sta\":\"$(firstTrain 'from=CBG&to=KGX')\",\"eta\":\"On time\"}" ]
}
check "swap: the reverse journey shows its own board and next train" swap_shows_the_reverse_board

second_journey() {
    [ "$(boardNames 'from=EUS&to=MAN')" = "London Euston|Manchester Piccadilly" ] &&
        [ "$(serviceEnds 'from=EUS&to=MAN' | sort -u)" = "London Euston>Manchester Piccadilly" ] &&
        [ "$(get '/getnexttraintimes?from=EUS&to=MAN')" = "{\"sta\":\"$(firstTrain 'from=EUS&to=MAN')\",\"eta\":\"On time\"}" ]
}
check "a second journey shows its own board" second_journey

no_sample_board() {
    local board
    board=$(get '/gettrains?from=KGX&to=EDB') || return 1
    grep -q '^{"sampleBoard":true,"trainServices":null,' <<<"$board" && grep -q '"crs":"KGX"' <<<"$board" &&
        grep -q '"filtercrs":"EDB"' <<<"$board" ||
        { echo "# board: $board"; return 1; }
    [ "$(get '/getnexttraintimes?from=KGX&to=EDB')" = '{"sta":"No Service","eta":"No Service"}' ]
}
check "a journey without a sample board answers No Service, not another journey's trains" \
    no_sample_board

port_in_use() {
    local status=0
    PORT=$port "$root/scripts/demo" >"$scratch/second.out" 2>&1 || status=$?
    [ "$status" -ne 0 ] || { echo "# the second demo succeeded"; return 1; }
    [ "$(head -n 1 "$scratch/second.out")" = \
        "demo: failed to listen: listen tcp4 127.0.0.1:$port: bind: address already in use" ] &&
        grep -Eq '^demo: run it on another port: PORT=[0-9]+ make demo$' "$scratch/second.out" &&
        ! grep -Eq "PORT=$port make|Open|Quorvane" "$scratch/second.out" ||
        { cat "$scratch/second.out"; return 1; }
}
check "a port in use stops the demo before its banner, with the server's words and a way out" \
    port_in_use

stops_both() {
    local server fake
    server=$(sed -n 's/.*PID \.* \([0-9]*\).*/\1/p' "$scratch/demo.out" | head -n 1)
    fake=$(for stat in /proc/[0-9]*/stat; do
        { read -r pid comm _ ppid _ <"$stat"; } 2>/dev/null &&
            [ "$ppid" = "$demo" ] && [ "$comm" = "(fake_upstream)" ] && echo "$pid"
    done | head -n 1)
    [ -n "$server" ] && [ -n "$fake" ] || { echo "# server '$server', fake '$fake'"; return 1; }
    kill -TERM "$demo"
    wait "$demo"
    local status=$?
    demo=
    for _ in $(seq 50); do
        kill -0 "$server" 2>/dev/null || kill -0 "$fake" 2>/dev/null || break
        sleep 0.1
    done
    [ "$status" -eq 0 ] && ! kill -0 "$server" 2>/dev/null && ! kill -0 "$fake" 2>/dev/null
}
check "stopping the demo stops the server and the fake upstream" stops_both

finish
