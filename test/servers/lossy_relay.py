#!/usr/bin/env python3
"""A seeded lossy UDP relay on 127.0.0.1, for FEC and congestion tests.

Every datagram that reaches --listen-port (0: any free port) on --listen-host
(127.0.0.1; another address where the relay serves a link between network
namespaces) is forwarded to --to HOST:PORT unless it is dropped. What happens to each datagram is fixed
by its index (0, 1, 2, ... in arrival order) and --seed, so a run repeats
exactly:

  --drop-rate R       drop each datagram with probability R
  --drop LIST         drop these indexes (comma-separated; adds to the rate)
  --delay-ms D        hold every datagram D ms
  --jitter-ms J       add 0..J ms (seeded) to each hold, which reorders
  --reorder-rate R    hold a datagram one extra --delay-ms+1 ms, so the
                      next one overtakes it
  --dup-rate R        send a datagram twice

Prints "READY <port>" once bound and, on exit, "DONE <received> <dropped>
<forwarded> <duplicated>" and the dropped indexes as "DROPPED i j ...".
Exits when stdin closes (with --stdin-exit), after --idle-exit seconds without traffic once
something arrived, or at --deadline seconds.
"""
import argparse
import heapq
import random
import select
import socket
import sys
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen-host", default="127.0.0.1")
    ap.add_argument("--listen-port", type=int, default=0)
    ap.add_argument("--to", required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--drop-rate", type=float, default=0.0)
    ap.add_argument("--drop", default="")
    ap.add_argument("--delay-ms", type=float, default=0.0)
    ap.add_argument("--jitter-ms", type=float, default=0.0)
    ap.add_argument("--reorder-rate", type=float, default=0.0)
    ap.add_argument("--dup-rate", type=float, default=0.0)
    ap.add_argument("--idle-exit", type=float, default=0.0)
    ap.add_argument("--deadline", type=float, default=60.0)
    ap.add_argument("--stdin-exit", action="store_true")
    args = ap.parse_args()

    host, port = args.to.rsplit(":", 1)
    dest = (host, int(port))
    drop_list = {int(x) for x in args.drop.split(",") if x.strip()}
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # Room for bursts: a datagram the kernel drops would shift the indexes.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sock.bind((args.listen_host, args.listen_port))
    print("READY %d" % sock.getsockname()[1], flush=True)

    rng = random.Random(args.seed)
    pending = []  # (due, order, payload)
    order = 0
    received = dropped = forwarded = duplicated = 0
    dropped_indexes = []
    start = time.monotonic()
    last_traffic = None
    stdin_open = args.stdin_exit
    while True:
        now = time.monotonic()
        while pending and pending[0][0] <= now:
            _, _, payload = heapq.heappop(pending)
            sock.sendto(payload, dest)
            forwarded += 1
        if now - start > args.deadline:
            break
        if (args.idle_exit and last_traffic is not None and not pending and
                now - last_traffic > args.idle_exit):
            break
        timeout = 0.05
        if pending:
            timeout = max(0.0, min(timeout, pending[0][0] - now))
        watch = [sock] + ([sys.stdin] if stdin_open else [])
        ready, _, _ = select.select(watch, [], [], timeout)
        if sys.stdin in ready:
            if not sys.stdin.readline():
                stdin_open = False
                if not pending:
                    break
        if sock in ready:
            payload, _ = sock.recvfrom(65536)
            index = received
            received += 1
            last_traffic = time.monotonic()
            # Every draw is made for every datagram, so one option does not
            # shift the fate of later datagrams under another.
            drop = rng.random() < args.drop_rate or index in drop_list
            jitter = rng.random() * args.jitter_ms
            late = rng.random() < args.reorder_rate
            dup = rng.random() < args.dup_rate
            if drop:
                dropped += 1
                dropped_indexes.append(index)
                continue
            hold = args.delay_ms + jitter
            if late:
                hold += args.delay_ms + 1.0
            due = last_traffic + hold / 1000.0
            for _ in range(2 if dup else 1):
                heapq.heappush(pending, (due, order, payload))
                order += 1
            if dup:
                duplicated += 1
    print("DONE %d %d %d %d" % (received, dropped, forwarded, duplicated))
    print("DROPPED " + " ".join(str(i) for i in dropped_indexes), flush=True)


if __name__ == "__main__":
    main()
