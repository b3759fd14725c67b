#!/usr/bin/env python3
"""Opens N keep-alive connections to a server, answers one request on each, then holds them idle.

The memory figure of the benchmark is the server's resident growth while these connections sit
idle, so every connection must have gone through one whole request first (a server may allocate
its buffers on the first byte) and then stay quiet. Connections are spread over several loopback
source addresses because one source address has only ~28 000 ephemeral ports.

Protocol with the caller: prints "ready <open> <failed>" on stdout once every connection has
its answer, then holds until stdin closes (or a line arrives), then closes everything.
"""

import argparse
import errno
import resource
import select
import socket
import sys
import time

CONNECTING, READING = 1, 2


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--count", type=int, required=True)
    p.add_argument("--sources", default="127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5,"
                   "127.0.0.6,127.0.0.7,127.0.0.8,127.0.0.9",
                   help="comma-separated local addresses, used round robin")
    p.add_argument("--path", default="/getroute")
    # A bounded number of handshakes in flight keeps the listen backlog from overflowing,
    # which would otherwise cost a one-second SYN retry per dropped connection.
    p.add_argument("--in-flight", type=int, default=256)
    return p.parse_args()


def response_complete(buf):
    """True once buf holds a whole answer head and its Content-Length of body."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return False
    length = 0
    for line in buf[:end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip() or b"0")
    return len(buf) >= end + 4 + length


def main():
    args = parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if args.count + 64 > hard:
        print(f"error: {args.count} connections need more than the open-file limit {hard}",
              file=sys.stderr)
        return 2

    sources = [s for s in args.sources.split(",") if s]
    request = (f"GET {args.path} HTTP/1.1\r\nHost: {args.host}:{args.port}\r\n"
               "User-Agent: hold_connections\r\n\r\n").encode()
    ep = select.epoll()
    state = {}          # fd -> [socket, phase, buffer]
    held = []           # idle sockets, kept referenced so they stay open
    failed = 0
    started = 0

    def start_one():
        nonlocal started, failed
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.bind((sources[started % len(sources)], 0))
        except OSError as e:
            print(f"error: bind {sources[started % len(sources)]}: {e}", file=sys.stderr)
            s.close()
            failed += 1
            started += 1
            return
        started += 1
        rc = s.connect_ex((args.host, args.port))
        if rc not in (0, errno.EINPROGRESS):
            s.close()
            failed += 1
            return
        state[s.fileno()] = [s, CONNECTING, b""]
        ep.register(s.fileno(), select.EPOLLOUT)

    def drop(fd):
        nonlocal failed
        s = state.pop(fd)[0]
        ep.unregister(fd)
        s.close()
        failed += 1

    last_progress = time.monotonic()
    while started < args.count or state:
        while started < args.count and len(state) < args.in_flight:
            start_one()
        events_seen = ep.poll(5.0)
        if events_seen:
            last_progress = time.monotonic()
        elif time.monotonic() - last_progress > 30.0:
            # A server that stopped answering must not hang the benchmark.
            for fd in list(state):
                drop(fd)
            break
        for fd, events in events_seen:
            entry = state.get(fd)
            if entry is None:
                continue
            s, phase, buf = entry
            if phase == CONNECTING:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    drop(fd)
                    continue
                try:
                    s.send(request)
                except OSError:
                    drop(fd)
                    continue
                entry[1] = READING
                ep.modify(fd, select.EPOLLIN)
                continue
            try:
                chunk = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                drop(fd)
                continue
            if not chunk:
                drop(fd)
                continue
            buf += chunk
            entry[2] = buf
            if response_complete(buf):
                ep.unregister(fd)
                del state[fd]
                held.append(s)

    print(f"ready {len(held)} {failed}", flush=True)
    try:
        sys.stdin.readline()
    except KeyboardInterrupt:
        pass
    for s in held:
        s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
