#!/usr/bin/python3
"""A bounded, checking load for the several-host test.

  load.py --url http://127.0.0.1:80 --expect PATH=FILE [--expect ...] --out RESULT.json
          [--workers 8] [--max-seconds 60] [--max-requests 200000] [--stop-file FILE]

Each worker keeps one HTTP/1.1 connection to the balancer and asks the paths in turn; every
answer must be 200 with exactly the body of its FILE. It stops at the stop file, the time or the
count, whichever comes first, and writes the requests, the failures (with the first few
reasons), the worst wait and the p50/p99/max of the waits to RESULT.json. A request that fails
is not asked again: the point is to see it.
"""

import argparse
import http.client
import json
import os
import threading
import time
import urllib.parse


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--expect", action="append", required=True, metavar="PATH=FILE")
    parser.add_argument("--out", required=True)
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--max-seconds", type=float, default=60)
    parser.add_argument("--max-requests", type=int, default=200000)
    parser.add_argument("--stop-file")
    args = parser.parse_args()

    target = urllib.parse.urlsplit(args.url)
    expected = []
    for item in args.expect:
        path, _, file = item.rpartition("=")
        with open(file, "rb") as f:
            expected.append((path, f.read()))

    lock = threading.Lock()
    waits = []
    failures = []
    issued = [0]
    started = time.monotonic()
    deadline = started + args.max_seconds
    stop = threading.Event()

    def take():
        with lock:
            if issued[0] >= args.max_requests:
                return False
            issued[0] += 1
            return True

    def worker(index):
        connection = None
        turn = index
        mine = []
        while not stop.is_set() and time.monotonic() < deadline and take():
            path, body = expected[turn % len(expected)]
            turn += 1
            began = time.monotonic()
            problem = None
            try:
                if connection is None:
                    connection = http.client.HTTPConnection(target.hostname, target.port or 80, timeout=10)
                connection.request("GET", path, headers={"User-Agent": "quorvane-load"})
                answer = connection.getresponse()
                got = answer.read()
                if answer.status != 200:
                    problem = f"{path}: status {answer.status} {got[:80]!r}"
                elif got != body:
                    problem = f"{path}: body of {len(got)} bytes differs from the expected {len(body)}"
                if answer.will_close:
                    connection.close()
                    connection = None
            except (OSError, http.client.HTTPException) as e:
                problem = f"{path}: {type(e).__name__}: {e}"
                if connection is not None:
                    connection.close()
                connection = None
            wait = time.monotonic() - began
            mine.append(wait)
            if problem is not None:
                with lock:
                    failures.append((round(began - started, 3), round(wait, 3), problem))
        with lock:
            waits.extend(mine)
        if connection is not None:
            connection.close()

    def watcher():
        while not stop.is_set():
            if args.stop_file and os.path.exists(args.stop_file):
                stop.set()
            time.sleep(0.05)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(args.workers)]
    watch = threading.Thread(target=watcher, daemon=True)
    watch.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stop.set()

    waits.sort()

    def quantile(q):
        return waits[min(len(waits) - 1, int(q * len(waits)))] if waits else 0.0

    result = {
        "requests": len(waits),
        "failures": len(failures),
        "first_failures": sorted(failures)[:10],
        "seconds": round(time.monotonic() - started, 2),
        "worst_wait": round(waits[-1], 4) if waits else 0.0,
        "p50": round(quantile(0.50), 4),
        "p99": round(quantile(0.99), 4),
    }
    with open(args.out, "w") as f:
        json.dump(result, f)


if __name__ == "__main__":
    main()
