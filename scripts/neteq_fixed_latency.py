#!/usr/bin/python3
"""Sets the jitter buffer beside fixed-latency buffers on the same trace.

Input: the files NetEqReplayTest.FixedLatencyTraceDump writes (burst loss,
Pareto jitter, +-50 ppm sender drift, stalls):

  TAVO_NETEQ_TRACE_DUMP=/tmp/fl build/ci/src/rqse/tavo_rqse_neteq_tests \
      --gtest_filter=NetEqReplayTest.FixedLatencyTraceDump
  /usr/bin/python3 scripts/neteq_fixed_latency.py /tmp/fl

(Debian's python3 with python3-numpy, scripts/deps.sh.)

A fixed-latency buffer of L ms plays packet i at 20 i ms on the receiver's
clock + the link's smallest delay (the least arrival - 20 i of the trace,
so a stalled first packet does not set the schedule) + L; a packet lost or
arriving after its play time is concealed. The sender's drift is in the
send and arrival times, not in the schedule. A stutter is a gap of more than 200 ms between
played packets (the jitter buffer's own stutter threshold), i.e. at least
10 concealed packets in a row. Delay is play time minus send time.
For the jitter buffer, concealment is the statistics' mean expand rate and
the share of pulled blocks that were expansions; stutters come from the
statistics and, the same way as for the fixed buffers, from runs of
expansion blocks; delay is the buffer level and target the statistics
report, and play time minus the send time of the first sample played
(normal blocks).
"""
import csv
import json
import sys
from pathlib import Path

import numpy as np

FIXED_LATENCIES_MS = (40, 80, 120, 200)
PACKET_MS = 20
MODE_NORMAL = 0
MODE_EXPAND = 1
STUTTER_GAP_MS = 200


def read_csv(path):
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    return {k: np.array([float(r[k]) for r in rows]) for k in rows[0]}


def long_runs(concealed, unit_ms):
    """Number and total ms of concealed runs whose gap exceeds 200 ms."""
    padded = np.concatenate(([0], concealed.astype(np.int8), [0]))
    edges = np.flatnonzero(np.diff(padded))
    runs = edges[1::2] - edges[0::2]
    gaps = (runs + 1) * unit_ms
    long = gaps[gaps > STUTTER_GAP_MS]
    return int(long.size), int(long.sum())


def fixed_latency(trace, latency_ms):
    arrival = trace["arrival_ms"]
    send = trace["send_ms"]
    got = arrival >= 0
    first = np.flatnonzero(got)[0]
    nominal = PACKET_MS * trace["seq"]
    base = np.min(arrival[got] - nominal[got])
    play = nominal + base + latency_ms
    played = got & (arrival <= play)
    concealed = ~played
    concealed[:first] = False  # before the first packet nothing plays
    considered = np.arange(arrival.size) >= first
    delay = play[played] - send[played]
    stutters, stutter_ms = long_runs(concealed[considered], PACKET_MS)
    return {
        "concealment": concealed[considered].mean(),
        "late": (got & ~played)[considered].mean(),
        "stutters": stutters,
        "stutter_ms": stutter_ms,
        "delay_median": float(np.median(delay)),
        "delay_p95": float(np.percentile(delay, 95)),
    }


def jitter_buffer(trace, blocks, stats):
    # Send time of any RTP timestamp, from the trace's own pairs (the drift
    # is in them).
    ts = trace["timestamp"]
    send = trace["send_ms"]
    mode = blocks["mode"]
    normal = (mode == MODE_NORMAL) & (blocks["timestamp"] > 0) & (blocks["muted"] == 0)
    send_of_block = np.interp(blocks["timestamp"][normal], ts, send)
    delay = blocks["play_ms"][normal] - send_of_block
    started = np.flatnonzero(mode == MODE_NORMAL)[0]
    expand = mode[started:] == MODE_EXPAND
    block_stutters, block_stutter_ms = long_runs(expand, 10)
    return {
        "concealment": stats["mean_expand_rate"],
        "expand_blocks": expand.mean(),
        "loss_reported": stats["mean_loss_rate"],
        "stutters": stats["stutter_count"],
        "stutter_ms": stats["stutter_total_ms"],
        "block_stutters": block_stutters,
        "block_stutter_ms": block_stutter_ms,
        "buffer_ms": stats["mean_buffer_ms"],
        "target_ms": stats["mean_target_ms"],
        "delay_median": float(np.median(delay)),
        "delay_p95": float(np.percentile(delay, 95)),
    }


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: neteq_fixed_latency.py DUMP_DIR")
    root = Path(sys.argv[1])
    names = sorted(p.name[: -len("_trace.csv")] for p in root.glob("*_trace.csv"))
    if not names:
        sys.exit(f"no *_trace.csv in {root}")
    for name in names:
        trace = read_csv(root / f"{name}_trace.csv")
        blocks = read_csv(root / f"{name}_blocks.csv")
        stats = json.loads((root / f"{name}_stats.json").read_text())
        lost = float((trace["arrival_ms"] < 0).mean())
        seconds = trace["seq"].size * PACKET_MS / 1000
        print(f"\n{name}: {seconds:.0f} s, {trace['seq'].size} packets, "
              f"{lost:.2%} lost on the link")
        print(f"{'buffer':<16} {'conceal':>8} {'stutters':>9} {'stutter ms':>10} "
              f"{'delay p50':>9} {'delay p95':>9}  notes")
        jb = jitter_buffer(trace, blocks, stats)
        print(f"{'jitter buffer':<16} {jb['concealment']:>8.3f} {jb['stutters']:>9d} "
              f"{jb['stutter_ms']:>10d} {jb['delay_median']:>9.0f} "
              f"{jb['delay_p95']:>9.0f}  expand blocks {jb['expand_blocks']:.3f}, "
              f"runs>200ms {jb['block_stutters']} ({jb['block_stutter_ms']} ms), "
              f"stats buffer {jb['buffer_ms']:.0f} / target {jb['target_ms']:.0f} ms, "
              f"loss reported {jb['loss_reported']:.3f}")
        for latency in FIXED_LATENCIES_MS:
            fx = fixed_latency(trace, latency)
            print(f"{'fixed ' + str(latency) + ' ms':<16} {fx['concealment']:>8.3f} "
                  f"{fx['stutters']:>9d} {fx['stutter_ms']:>10d} "
                  f"{fx['delay_median']:>9.0f} {fx['delay_p95']:>9.0f}  "
                  f"late {fx['late']:.3f}")


if __name__ == "__main__":
    main()
