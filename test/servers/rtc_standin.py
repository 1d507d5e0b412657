#!/usr/bin/env python3
"""Stand-in media server for the network SDK's transport tests.

Listens on free 127.0.0.1 ports and prints one line
    READY udp=<port> udp2=<port> ws=<port> wsz=<port> raw=<port>
then takes commands on stdin, one per line, each answered by one line
starting with "OK" (or "ERR"). End of stdin ends the server.

Services
  udp   datagram peer: records and (by default) echoes what it receives;
        `udp2` is a second socket used to send from "another port".
  ws    python3-websockets echo server, compression off (absent when the
        module is missing: port 0).
  wsz   the same with permessage-deflate left on.
  raw   a stdlib WebSocket server whose behaviour the request path picks:
        /raw/echo        upgrade, echo data frames, answer pings
        /raw/nopong      upgrade, record, never answer anything
        /raw/noaccept    101 without Sec-WebSocket-Accept
        /raw/badaccept   101 with a wrong accept value
        /raw/extension   correct accept, but selects permessage-deflate
        /raw/redirect    302 to /raw/echo
        /raw/refuse      403
        /raw/drop        upgrade, then close the TCP connection
        /raw/send/<hex>  upgrade, write the given bytes, then like echo;
                         add "/bytewise" to write one byte per TCP write
  alt   (--alt-ip IP) a UDP socket on another local address, on the udp
        port when free: sends from it come from the right port, wrong IP.
        Meant for a private network namespace.
  dns   (--dns) a stdlib DNS responder on UDP --dns-port (default 53) of
        --host, answering A queries from a table; every other name gets
        NXDOMAIN, so no query goes anywhere else. Binding 53 needs a
        private network namespace (unshare -rn).

Commands
  udp_send <hex>        send from the udp socket to the last client
  udp_send_other <hex>  the same from the udp2 socket
  udp_send_big <n>      send n bytes of 0x80 (an oversized datagram)
  udp_send_alt <hex>    the same from the alt socket (another IP)
  udp_answer <app|rtcp|rtp> <default|echo|drop|hex:<bytes>>
                        how a datagram of that class is answered
  dns_add <name> <ip>   answer A queries for name (case-insensitive)
  dns_nx <name>         NXDOMAIN (also the answer for unknown names)
  dns_silent <name>     never answer
  dns_delay <name> <ms> answer after ms
  dns_nx_first <name> <n>  NXDOMAIN for the next n queries of name, then
                        the answer again
  dns_log               -> OK name/qtype;...  (queries received)
  udp_echo on|off
  udp_clients           -> OK <port>,<port>,...  (distinct source ports)
  udp_count             -> OK <datagrams received>
  udp_payloads          -> OK <hex>;<hex>;...  (first 64 bytes of each)
  raw_frames            -> OK op,fin,masked,len,head_hex,payload_hex;...
  raw_headers           -> OK the last upgrade request, lines joined by |
  ws_msgs               -> OK kind:hex;...   (both websockets servers)
  ws_echo on|off        echo binary messages on the websockets servers
  conn_log              -> OK proto:NAME;...  (the APP name of every RTCP
                           APP packet received, in order, and "ws:CLOSE"
                           when a websockets client went away)
  hook <words...>       handed to the hook file's on_command
  rtp_streams           -> OK proto/ssrc:packets:inorder:bytes:fnv;...
                           (RTP received, per transport and SSRC; payloads
                           hashed with FNV-1a 64 in arrival order)
  receiver on <video pt> <transport-cc extension id> | receiver off
                        act as the receiving server of a publisher over UDP
                        (rtc_receiver.py): NACK and PLI at once, transport-
                        wide feedback every 50 ms, receiver reports every
                        second, to the source of the last RTP; "on" also
                        turns udp_echo off
  receiver_report       send a receiver report now
  receiver_stats        -> OK ssrc:expected:lost:jitter:frames:dropped;...
  receiver_annexb <path> [ssrc]  write the depacketized video (Annex B),
                        of one SSRC when given
  receiver_repeats      -> OK ssrc:media:repeats;...  (media packets taken,
                           and packets dropped for a sequence number seen
                           before on the SSRC, as a real receiver does)
  receiver_stamps       -> OK <RTP timestamp>,...  (of each frame written
                           by receiver_annexb, in its order)
  silent <ms>           go silent: drop everything received over UDP and
                        send nothing (no feedback either) for ms
  receiver_loss <rate> <seed>
                        lose each video RTP packet with the rate (seeded),
                        as the link would: neither recorded nor answered
                        (rate 0: off)
  receiver_lost         -> OK <video RTP packets lost so far>

Signaling: test/servers/kolt_responder.py, loaded with --hooks, answers
as a Kolt server.

Per-class hooks: --hooks FILE loads a Python file that may define
on_app(data, src), on_rtcp(data, src) and on_rtp(data, src). A hook returns
a list of datagrams to send back to src (then nothing else happens with the
packet) or None for the usual handling. Hooks run before the udp_answer
setting and test signaling. Binary messages on the websockets servers go
through the same hooks, with src ("ws", n) for the n-th connection; the
answers go back on that connection (and are never echoed).

The hook file sees a global `ctx` (HookContext): ctx.send(data, addr)
sends to any client (a UDP address from the udp socket, or a ("ws", n)
connection), ctx.clients maps every client seen to its protocol, and
ctx.log(event, **fields) adds a line {"proto": "hook", "event": ...} to the
JSON log.
A hook file may define on_command(words); the stdin command
"hook <words...>" hands it the words, and its text is the reply ("OK"
when it returns None).

Everything received is also written as JSON lines to --record and, for
UDP, to --pcap with synthesized IPv4/UDP headers; what the hooks and the
udp_send commands send goes to both as well. --udp-port fixes the udp
socket's port (0: a free one).
"""

import argparse
import asyncio
import base64
import binascii
import hashlib
import json
import random
import socket
import struct
import sys
import threading
import time
import traceback

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
lock = threading.Lock()
state = {
    "udp_last": None,
    "udp_clients": [],
    "udp_count": 0,
    "udp_payloads": [],
    "udp_echo": True,
    "raw_frames": [],
    "raw_headers": "",
    "ws_msgs": [],
    "ws_echo": True,
    "conn_log": [],
    "rtp": {},
    "udp_answer": {},
    "dns": {},
    "dns_log": [],
}
hooks = {}
hook_commands = None
# The receiving-server role (rtc_receiver.Receiver) and its peer; under lock.
receiver = {"role": None, "peer": None, "silent_until": 0.0, "loss": None,
            "lost": 0}
record_file = None
pcap_file = None


def record(proto, src, data, **extra):
    if record_file is None:
        return
    entry = {"t": time.time(), "proto": proto, "src": src,
             "hex": binascii.hexlify(data).decode()}
    entry.update(extra)
    with lock:
        record_file.write(json.dumps(entry) + "\n")
        record_file.flush()


def pcap_udp(src, dst, payload):
    if pcap_file is None:
        return
    udp_len = 8 + len(payload)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + udp_len, 0, 0, 64, 17, 0,
                     socket.inet_aton(src[0]), socket.inet_aton(dst[0]))
    udp = struct.pack("!HHHH", src[1], dst[1], udp_len, 0)
    now = time.time()
    frame = ip + udp + payload
    with lock:
        pcap_file.write(struct.pack("<IIII", int(now), int((now % 1) * 1e6),
                                    len(frame), len(frame)) + frame)
        pcap_file.flush()


class HookContext:
    """What a hook file reaches of the server (the global `ctx`)."""

    def __init__(self):
        self.udp = None
        self.clients = {}   # addr -> "udp" | "ws"
        self.ws = {}        # ("ws", n) -> (connection, event loop)
        self.ws_next = 0

    def seen(self, addr, proto):
        with lock:
            self.clients.setdefault(addr, proto)

    def log(self, event, **fields):
        """One line of the hook's own in the JSON log (--record)."""
        if record_file is None:
            return
        entry = {"t": time.time(), "proto": "hook", "event": event}
        entry.update(fields)
        with lock:
            record_file.write(json.dumps(entry) + "\n")
            record_file.flush()

    def send(self, data, addr):
        if isinstance(addr, tuple) and addr and addr[0] == "ws":
            with lock:
                conn = self.ws.get(addr)
            if conn is None:
                return False
            record("ws-out", "", data)
            asyncio.run_coroutine_threadsafe(conn[0].send(data), conn[1])
            return True
        udp_sendto(self.udp, data, addr)
        return True


ctx = HookContext()


def udp_sendto(sock, data, addr):
    """Sends from a server socket, recording the datagram."""
    try:
        sock.sendto(data, addr)
    except OSError:
        return
    record("udp-out", "%s:%d" % addr, data, kind=udp_kind(data))
    pcap_udp(sock.getsockname(), addr, data)


def run_hook(kind, data, src):
    hook = hooks.get(kind)
    if not hook:
        return None
    try:
        return hook(data, src)
    except Exception:  # a broken hook must not end the service
        traceback.print_exc()
        return None


def udp_kind(data):
    if len(data) >= 2 and data[1] == 204:
        return "app"
    if len(data) >= 2 and 192 <= data[1] <= 223:
        return "rtcp"
    return "rtp"


# ---- signaling log and RTP accounting ---------------------------------------

def log_app(proto, data):
    if len(data) >= 12 and data[1] == 204:
        name = data[8:12].rstrip(b"\0").decode("ascii", "replace")
        with lock:
            state["conn_log"].append("%s:%s" % (proto, name))


FNV_OFFSET = 0xcbf29ce484222325
FNV_PRIME = 0x100000001b3


def count_rtp(proto, data):
    if len(data) < 12 or data[0] >> 6 != 2 or 192 <= data[1] <= 223:
        return
    cc = data[0] & 0x0F
    head = 12 + 4 * cc
    if data[0] & 0x10 and len(data) >= head + 4:
        head += 4 + 4 * struct.unpack("!H", data[head + 2:head + 4])[0]
    seq = struct.unpack("!H", data[2:4])[0]
    ssrc = struct.unpack("!I", data[8:12])[0]
    with lock:
        entry = state["rtp"].setdefault(
            (proto, ssrc), {"n": 0, "seq": None, "inorder": 1, "bytes": 0,
                            "fnv": FNV_OFFSET})
        if entry["seq"] is not None and seq != (entry["seq"] + 1) & 0xFFFF:
            entry["inorder"] = 0
        entry["seq"] = seq
        entry["n"] += 1
        h = entry["fnv"]
        for b in data[head:]:
            h = ((h ^ b) * FNV_PRIME) & 0xFFFFFFFFFFFFFFFF
        entry["fnv"] = h
        entry["bytes"] += len(data) - head


def lost_on_the_way(data, role):
    """Whether the receiver's loss setting drops this video RTP packet, as
    if the link had lost it (it is neither recorded nor answered)."""
    with lock:
        loss = receiver["loss"]
        if loss is None or len(data) < 12 or data[1] & 0x7F != role.video_pt:
            return False
        if loss[1].random() >= loss[0]:
            return False
        receiver["lost"] += 1
        return True


def udp_loop(sock):
    while True:
        try:
            data, src = sock.recvfrom(65536)
        except OSError:
            return
        with lock:
            state["udp_last"] = src
            state["udp_count"] += 1
            state["udp_payloads"].append(binascii.hexlify(data[:64]).decode())
            if src[1] not in state["udp_clients"]:
                state["udp_clients"].append(src[1])
            echo = state["udp_echo"]
        kind = udp_kind(data)
        with lock:
            silent = time.monotonic() < receiver["silent_until"]
            role = receiver["role"]
        if silent:
            continue
        if role is not None and kind == "rtp" and lost_on_the_way(data, role):
            continue
        if role is not None and kind == "rtp":
            with lock:
                receiver["peer"] = src
                replies = role.feed(data, int(time.monotonic() * 1e6))
            for reply in replies:
                udp_sendto(sock, reply, src)
        record("udp", "%s:%d" % src, data, kind=kind)
        pcap_udp(src, sock.getsockname(), data)
        ctx.seen(src, "udp")
        if kind == "app":
            log_app("udp", data)
        replies = run_hook(kind, data, src)
        if replies is not None:
            for reply in replies:
                udp_sendto(sock, reply, src)
            continue
        with lock:
            how = state["udp_answer"].get(kind, "default")
        if how == "drop":
            continue
        if how == "echo":
            sock.sendto(data, src)
            continue
        if how.startswith("hex:"):
            sock.sendto(binascii.unhexlify(how[4:]), src)
            continue
        count_rtp("udp", data)
        if echo:
            sock.sendto(data, src)


# ---- DNS responder ------------------------------------------------------

def dns_name(msg, pos):
    """The query name at pos (no compression in questions), and the end."""
    labels = []
    while pos < len(msg):
        n = msg[pos]
        pos += 1
        if n == 0:
            return ".".join(labels).lower(), pos
        if n & 0xC0 or pos + n > len(msg):
            return None, pos
        labels.append(msg[pos:pos + n].decode("ascii", "replace"))
        pos += n
    return None, pos


def dns_reply(query, rcode, ip=None):
    end = dns_name(query, 12)[1] + 4
    flags = 0x8180 | rcode  # QR, RD, RA
    head = struct.pack("!HHHHHH", struct.unpack("!H", query[:2])[0], flags,
                       1, 1 if ip else 0, 0, 0)
    out = head + query[12:end]
    if ip:
        out += struct.pack("!HHHIH", 0xC00C, 1, 1, 0, 4) + socket.inet_aton(ip)
    return out


def dns_loop(sock):
    while True:
        try:
            query, src = sock.recvfrom(4096)
        except OSError:
            return
        if len(query) < 17 or query[2] & 0x80:
            continue
        name, pos = dns_name(query, 12)
        if name is None or pos + 4 > len(query):
            continue
        qtype = struct.unpack("!H", query[pos:pos + 2])[0]
        with lock:
            state["dns_log"].append("%s/%d" % (name, qtype))
            stored = state["dns"].get(name, {})
            entry = dict(stored)
            if stored.get("nx_left"):
                stored["nx_left"] -= 1
        if entry.get("silent"):
            continue
        ip = entry.get("ip")
        if ip is None or entry.get("nx_left"):
            reply = dns_reply(query, 3)               # NXDOMAIN
        else:
            reply = dns_reply(query, 0, ip if qtype == 1 else None)
        delay = entry.get("delay", 0)
        if delay:
            threading.Timer(delay / 1000.0, sock.sendto,
                            args=(reply, src)).start()
        else:
            sock.sendto(reply, src)


def load_hooks(path):
    global hook_commands
    scope = {"__file__": path, "__name__": "standin_hooks", "ctx": ctx}
    with open(path) as f:
        exec(compile(f.read(), path, "exec"), scope)
    for kind in ("app", "rtcp", "rtp"):
        fn = scope.get("on_" + kind)
        if fn is not None:
            hooks[kind] = fn
    hook_commands = scope.get("on_command")


# ---- raw WebSocket server -------------------------------------------------

def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def read_exact(conn, buf, n):
    while len(buf) < n:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        buf += chunk
    return buf


def frame(op, payload, fin=True):
    head = bytes([(0x80 if fin else 0) | op])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack("!H", n)
    else:
        head += bytes([127]) + struct.pack("!Q", n)
    return head + payload


def raw_client(conn, addr):
    try:
        raw_session(conn, addr)
    except OSError:
        pass
    finally:
        conn.close()


def raw_session(conn, addr):
    head, buf = read_request(conn)
    if head is None:
        return
    lines = head.split("\r\n")
    with lock:
        state["raw_headers"] = "|".join(lines)
    path = lines[0].split(" ")[1] if len(lines[0].split(" ")) > 1 else "/"
    key = ""
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "sec-websocket-key":
            key = value.strip()
    accept = base64.b64encode(
        hashlib.sha1((key + GUID).encode()).digest()).decode()
    parts = [p for p in path.split("/") if p]
    scenario = parts[1] if len(parts) > 1 else "echo"
    if scenario == "refuse":
        conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
        return
    if scenario == "redirect":
        conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: /raw/echo\r\n"
                     b"Content-Length: 0\r\n\r\n")
        # libcurl may reuse this connection for the redirected request.
        raw_session(conn, addr)
        return
    resp = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\n")
    if scenario == "badaccept":
        resp += "Sec-WebSocket-Accept: " + accept[:-2] + "xx\r\n"
    elif scenario != "noaccept":
        resp += "Sec-WebSocket-Accept: " + accept + "\r\n"
    if scenario == "extension":
        resp += "Sec-WebSocket-Extensions: permessage-deflate\r\n"
    resp += "\r\n"
    conn.sendall(resp.encode())
    if scenario in ("noaccept", "badaccept", "extension"):
        time.sleep(0.5)
        return
    if scenario == "drop":
        return
    if scenario == "send" and len(parts) > 2:
        out = binascii.unhexlify(parts[2])
        if len(parts) > 3 and parts[3] == "bytewise":
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for b in out:
                conn.sendall(bytes([b]))
                time.sleep(0.001)
        else:
            conn.sendall(out)
    answer = scenario in ("echo", "send")
    while True:
        buf = read_exact(conn, buf, 2)
        if buf is None:
            return
        b0, b1 = buf[0], buf[1]
        n = b1 & 0x7F
        pos = 2
        if n == 126:
            buf = read_exact(conn, buf, 4)
            if buf is None:
                return
            n = struct.unpack("!H", buf[2:4])[0]
            pos = 4
        elif n == 127:
            buf = read_exact(conn, buf, 10)
            if buf is None:
                return
            n = struct.unpack("!Q", buf[2:10])[0]
            pos = 10
        masked = bool(b1 & 0x80)
        key_len = 4 if masked else 0
        buf = read_exact(conn, buf, pos + key_len + n)
        if buf is None:
            return
        mask = buf[pos:pos + key_len]
        payload = bytearray(buf[pos + key_len:pos + key_len + n])
        if masked:
            for i in range(n):
                payload[i] ^= mask[i % 4]
        header = bytes(buf[:pos + key_len])
        buf = buf[pos + key_len + n:]
        op = b0 & 0x0F
        with lock:
            state["raw_frames"].append(
                "%d,%d,%d,%d,%s,%s" % (op, 1 if b0 & 0x80 else 0,
                                       1 if masked else 0, n,
                                       binascii.hexlify(header).decode(),
                                       binascii.hexlify(payload[:64]).decode()))
        record("raw", "%s:%d" % addr, bytes(payload), op=op)
        if not answer:
            continue
        if op in (1, 2):
            conn.sendall(frame(op, bytes(payload)))
        elif op == 9:
            conn.sendall(frame(10, bytes(payload)))
        elif op == 8:
            conn.sendall(frame(8, bytes(payload)))
            return


def raw_loop(srv):
    while True:
        try:
            conn, addr = srv.accept()
        except OSError:
            return
        threading.Thread(target=raw_client, args=(conn, addr),
                         daemon=True).start()


# ---- python3-websockets relay -------------------------------------------

def start_websockets():
    try:
        import logging
        import websockets
        import websockets.server
    except ImportError:
        return 0, 0
    # Clients that go away without a close frame are part of the tests.
    logging.getLogger("websockets").setLevel(logging.CRITICAL)
    ports = {}
    ready = threading.Event()

    async def handler(ws, *args):
        with lock:
            key = ("ws", ctx.ws_next)
            ctx.ws_next += 1
            ctx.ws[key] = (ws, asyncio.get_running_loop())
            ctx.clients[key] = "ws"
        try:
            async for msg in ws:
                kind = "text" if isinstance(msg, str) else "binary"
                data = msg.encode() if isinstance(msg, str) else msg
                with lock:
                    state["ws_msgs"].append(
                        "%s:%s" % (kind, binascii.hexlify(data[:64]).decode()))
                    echo = state["ws_echo"]
                record("ws", "", data, kind=kind)
                if kind == "binary":
                    log_app("ws", data)
                replies = (run_hook(udp_kind(data), data, key)
                           if kind == "binary" else None)
                if replies is not None:
                    for reply in replies:
                        record("ws-out", "", reply)
                        await ws.send(reply)
                    continue
                if kind == "binary":
                    count_rtp("ws", data)
                if echo:
                    await ws.send(msg)
        finally:
            with lock:
                ctx.ws.pop(key, None)
                state["conn_log"].append("ws:CLOSE")

    async def main():
        plain = await websockets.serve(handler, "127.0.0.1", 0,
                                       compression=None)
        deflate = await websockets.serve(handler, "127.0.0.1", 0,
                                         compression="deflate")
        ports["ws"] = plain.sockets[0].getsockname()[1]
        ports["wsz"] = deflate.sockets[0].getsockname()[1]
        ready.set()
        await asyncio.Future()

    threading.Thread(target=lambda: asyncio.run(main()), daemon=True).start()
    if not ready.wait(10):
        return 0, 0
    return ports["ws"], ports["wsz"]


def receiver_loop(sock):
    """Sends the receiving server's periodic feedback."""
    while True:
        time.sleep(0.01)
        with lock:
            role, peer = receiver["role"], receiver["peer"]
            if role is None or peer is None or \
                    time.monotonic() < receiver["silent_until"]:
                continue
            replies = role.tick(int(time.monotonic() * 1e6))
        for reply in replies:
            udp_sendto(sock, reply, peer)


def receiver_command(cmd, rest, sock):
    import rtc_receiver
    with lock:
        role, peer = receiver["role"], receiver["peer"]
    if cmd == "receiver":
        with lock:
            if rest and rest[0] == "on" and len(rest) == 3:
                receiver["role"] = rtc_receiver.Receiver(int(rest[1]),
                                                         int(rest[2]))
                # A receiving server answers with its own RTCP only: an
                # echo of the media would take half of a shaped link.
                state["udp_echo"] = False
            elif rest == ["off"]:
                receiver["role"] = None
            else:
                return "ERR receiver on <pt> <ext id> | off"
        return "OK"
    if cmd == "silent" and len(rest) == 1:
        with lock:
            receiver["silent_until"] = time.monotonic() + int(rest[0]) / 1e3
        return "OK"
    if cmd == "receiver_loss" and len(rest) == 2:
        with lock:
            rate = float(rest[0])
            receiver["loss"] = (rate, random.Random(int(rest[1]))) \
                if rate > 0 else None
        return "OK"
    if cmd == "receiver_lost":
        with lock:
            return "OK %d" % receiver["lost"]
    if role is None:
        return "ERR receiver off"
    if cmd == "receiver_report":
        if peer is None:
            return "ERR no publisher"
        with lock:
            replies = role.tick(int(time.monotonic() * 1e6), force_rr=True)
        for reply in replies:
            udp_sendto(sock, reply, peer)
        return "OK"
    if cmd == "receiver_stats":
        with lock:
            items = []
            for ssrc, st in sorted(role.stats.items()):
                d = role.depack.get(ssrc)
                items.append("%d:%d:%d:%d:%d:%d" % (
                    ssrc, st.expected(), st.lost(), int(st.jitter),
                    len(d.frames) if d else 0, d.dropped if d else 0))
        return "OK " + ";".join(items)
    if cmd == "receiver_repeats":
        with lock:
            items = ["%d:%d:%d" % (ssrc, role.media.get(ssrc, 0),
                                   role.repeats.get(ssrc, 0))
                     for ssrc in sorted(set(role.media) | set(role.repeats))]
        return "OK " + ";".join(items)
    if cmd == "receiver_stamps":
        with lock:
            stamps = [t for d in role.depack.values() for t in d.stamps]
        return "OK " + ",".join(str(t) for t in stamps)
    if cmd == "receiver_annexb" and len(rest) in (1, 2):
        with lock:
            data = b"".join(f for ssrc, d in role.depack.items()
                            if len(rest) == 1 or ssrc == int(rest[1])
                            for f in d.frames)
        with open(rest[0], "wb") as f:
            f.write(data)
        return "OK %d" % len(data)
    return "ERR unknown"


def main():
    global record_file, pcap_file
    ap = argparse.ArgumentParser()
    ap.add_argument("--record")
    ap.add_argument("--pcap")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--alt-ip")
    ap.add_argument("--dns", action="store_true")
    ap.add_argument("--dns-port", type=int, default=53)
    ap.add_argument("--hooks")
    ap.add_argument("--udp-port", type=int, default=0)
    args = ap.parse_args()
    if args.hooks:
        load_hooks(args.hooks)
    if args.record:
        record_file = open(args.record, "w")
    if args.pcap:
        pcap_file = open(args.pcap, "wb")
        pcap_file.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0,
                                    65535, 228))

    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((args.host, args.udp_port))
    ctx.udp = udp
    udp2 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp2.bind((args.host, 0))
    threading.Thread(target=udp_loop, args=(udp,), daemon=True).start()
    threading.Thread(target=receiver_loop, args=(udp,), daemon=True).start()
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    raw.bind((args.host, 0))
    raw.listen(16)
    threading.Thread(target=raw_loop, args=(raw,), daemon=True).start()
    ws_port, wsz_port = start_websockets()
    extra = ""
    alt = None
    if args.alt_ip:
        alt = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            alt.bind((args.alt_ip, udp.getsockname()[1]))
        except OSError:
            alt.bind((args.alt_ip, 0))
        extra += " alt=%d" % alt.getsockname()[1]
    if args.dns:
        dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        dns.bind((args.host, args.dns_port))
        threading.Thread(target=dns_loop, args=(dns,), daemon=True).start()
        extra += " dns=%d" % dns.getsockname()[1]

    print("READY udp=%d udp2=%d ws=%d wsz=%d raw=%d%s" % (
        udp.getsockname()[1], udp2.getsockname()[1], ws_port, wsz_port,
        raw.getsockname()[1], extra), flush=True)

    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd, rest = words[0], words[1:]
        reply = "OK"
        with lock:
            last = state["udp_last"]
        if cmd in ("udp_send", "udp_send_other", "udp_send_big",
                   "udp_send_alt"):
            if last is None:
                reply = "ERR no client"
            elif cmd == "udp_send_alt" and alt is None:
                reply = "ERR no alt socket"
            else:
                data = (b"\x80" * int(rest[0]) if cmd == "udp_send_big"
                        else binascii.unhexlify(rest[0] if rest else ""))
                sock = {"udp_send_other": udp2, "udp_send_alt": alt}.get(
                    cmd, udp)
                udp_sendto(sock, data, last)
        elif cmd == "hook":
            if hook_commands is None:
                reply = "ERR no hook commands"
            else:
                try:
                    reply = hook_commands(rest) or "OK"
                except Exception as e:  # the server goes on
                    traceback.print_exc()
                    reply = "ERR %s" % e
        elif cmd == "udp_answer" and len(rest) == 2 and rest[0] in (
                "app", "rtcp", "rtp"):
            with lock:
                state["udp_answer"][rest[0]] = rest[1]
        elif cmd in ("dns_add", "dns_nx", "dns_silent", "dns_delay",
                     "dns_nx_first") and rest:
            with lock:
                entry = state["dns"].setdefault(rest[0].lower().rstrip("."),
                                                {})
                if cmd == "dns_add" and len(rest) == 2:
                    entry["ip"] = rest[1]
                    entry.pop("silent", None)
                elif cmd == "dns_nx":
                    entry.clear()
                elif cmd == "dns_silent":
                    entry["silent"] = True
                elif cmd == "dns_delay" and len(rest) == 2:
                    entry["delay"] = int(rest[1])
                elif cmd == "dns_nx_first" and len(rest) == 2:
                    entry["nx_left"] = int(rest[1])
        elif cmd == "dns_log":
            with lock:
                reply = "OK " + ";".join(state["dns_log"])
        elif cmd == "udp_echo":
            with lock:
                state["udp_echo"] = rest[0] == "on"
        elif cmd == "udp_clients":
            with lock:
                reply = "OK " + ",".join(str(p) for p in state["udp_clients"])
        elif cmd == "udp_count":
            with lock:
                reply = "OK %d" % state["udp_count"]
        elif cmd == "udp_payloads":
            with lock:
                reply = "OK " + ";".join(state["udp_payloads"])
        elif cmd == "raw_frames":
            with lock:
                reply = "OK " + ";".join(state["raw_frames"])
        elif cmd == "raw_headers":
            with lock:
                reply = "OK " + state["raw_headers"]
        elif cmd == "ws_echo":
            with lock:
                state["ws_echo"] = rest[0] == "on"
        elif cmd == "conn_log":
            with lock:
                reply = "OK " + ";".join(state["conn_log"])
        elif cmd == "rtp_streams":
            with lock:
                reply = "OK " + ";".join(
                    "%s/%d:%d:%d:%d:%016x" % (proto, ssrc, e["n"],
                                              e["inorder"], e["bytes"],
                                              e["fnv"])
                    for (proto, ssrc), e in sorted(state["rtp"].items()))
        elif cmd in ("receiver", "receiver_report", "receiver_stats",
                     "receiver_annexb", "receiver_stamps", "receiver_repeats",
                     "silent", "receiver_loss",
                     "receiver_lost"):
            reply = receiver_command(cmd, rest, udp)
        elif cmd == "ws_msgs":
            with lock:
                reply = "OK " + ";".join(state["ws_msgs"])
        else:
            reply = "ERR unknown"
        print(reply, flush=True)


if __name__ == "__main__":
    main()
