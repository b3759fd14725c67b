#!/usr/bin/env bash
# Browser tests: starts the fake upstream on the shared fixture boards and the server pointed
# at it (from the repository root, so ./dist is the front end), and a second pair as the demo
# runs them (the boards moved to the present and marked as samples), then drives Debian's chromium
# through playwright-core with node's test runner, and audits the demo journey with Lighthouse.
# Screenshots go to build/screenshots/, the Lighthouse reports to build/lighthouse/.
#   usage: tests/browser/run.sh QUORVANE_BINARY FAKE_UPSTREAM_BINARY
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 QUORVANE_BINARY FAKE_UPSTREAM_BINARY" >&2
    exit 2
fi
quorvane=$(realpath "$1")
fake=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

"$here/install.sh"

scratch=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$scratch"
}
trap cleanup EXIT

# Prints the first match of a pattern in a process's output, waiting up to 20 s for it.
wait_for() {
    local file=$1 pattern=$2 pid=$3
    for _ in $(seq 200); do
        if grep -Eo "$pattern" "$file" 2>/dev/null | head -n1 | grep .; then
            return 0
        fi
        if ! kill -0 "$pid" 2>/dev/null; then
            echo "process $pid ended before it was ready; its output:" >&2
            cat "$file" "$file.err" >&2 || true
            return 1
        fi
        sleep 0.1
    done
    echo "timed out waiting for /$pattern/ in $file" >&2
    cat "$file" "$file.err" >&2 || true
    return 1
}

"$fake" --fixtures "$root/tests/fixtures/upstream" --ca-out "$scratch/ca.pem" \
    >"$scratch/upstream.out" 2>"$scratch/upstream.out.err" &
pids+=($!)
upstream_port=$(wait_for "$scratch/upstream.out" 'listening on [0-9]+' "${pids[-1]}" | grep -Eo '[0-9]+$')

# A server on loopback, pointed at the fake upstream on a port with the CA in a file, its
# access log in the scratch directory.
serve() {
    local name=$1 port=$2 ca=$3
    (cd "$root" && exec env PORT=0 BIND_ADDRESS=127.0.0.1 SSL_CERT_FILE="$ca" ACCESS_LOG="$scratch/$name.access" \
        UPSTREAM_BASE_URL="https://127.0.0.1:$port" \
        ACCESS_TOKEN=0b7c6c1e-5f0e-4d8a-9a49-3f2d1c7e8b10 NO_COLOR=1 \
        "$quorvane" >"$scratch/$name.out" 2>"$scratch/$name.out.err") &
    pids+=($!)
}
serve server "$upstream_port" "$scratch/ca.pem"
server_port=$(wait_for "$scratch/server.out" 'http://127\.0\.0\.1:[0-9]+' "${pids[-1]}" | grep -Eo '[0-9]+$')

"$fake" --fixtures "$root/tests/fixtures/upstream" --ca-out "$scratch/demo-ca.pem" --sample-now \
    >"$scratch/demo-upstream.out" 2>"$scratch/demo-upstream.out.err" &
pids+=($!)
demo_upstream_port=$(wait_for "$scratch/demo-upstream.out" 'listening on [0-9]+' "${pids[-1]}" | grep -Eo '[0-9]+$')
serve demo "$demo_upstream_port" "$scratch/demo-ca.pem"
demo_port=$(wait_for "$scratch/demo.out" 'http://127\.0\.0\.1:[0-9]+' "${pids[-1]}" | grep -Eo '[0-9]+$')

export QV_BASE_URL="http://127.0.0.1:$server_port"
export QV_DEMO_URL="http://127.0.0.1:$demo_port"
export QV_UPSTREAM_URL="https://127.0.0.1:$upstream_port"
export QV_UPSTREAM_CA="$scratch/ca.pem"
export QV_ACCESS_LOG="$scratch/server.access"
export QV_SCREENSHOTS="${QV_SCREENSHOTS:-$root/build/screenshots}"
export QV_REPORTS="${QV_REPORTS:-$root/build/lighthouse}"
mkdir -p "$QV_SCREENSHOTS" "$QV_REPORTS"

status=0
node --test --test-concurrency=1 "$here/browser.test.mjs" "$here/lighthouse.test.mjs" || status=$?
if [ $status -ne 0 ]; then
    echo "--- server stderr (last 40 lines) ---" >&2
    tail -n 40 "$scratch/server.out.err" >&2 || true
fi
exit $status
