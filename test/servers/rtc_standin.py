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

Commands
  udp_send <hex>        send from the udp socket to the last client
  udp_send_other <hex>  the same from the udp2 socket
  udp_send_big <n>      send n bytes of 0x80 (an oversized datagram)
  udp_echo on|off
  udp_clients           -> OK <port>,<port>,...  (distinct source ports)
  udp_count             -> OK <datagrams received>
  udp_payloads          -> OK <hex>;<hex>;...  (first 64 bytes of each)
  raw_frames            -> OK op,fin,masked,len,head_hex,payload_hex;...
  raw_headers           -> OK the last upgrade request, lines joined by |
  ws_msgs               -> OK kind:hex;...   (both websockets servers)

Everything received is also written as JSON lines to --record and, for
UDP, to --pcap with synthesized IPv4/UDP headers.
"""

import argparse
import asyncio
import base64
import binascii
import hashlib
import json
import socket
import struct
import sys
import threading
import time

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
}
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


def udp_kind(data):
    if len(data) >= 2 and data[1] == 204:
        return "app"
    if len(data) >= 2 and 192 <= data[1] <= 223:
        return "rtcp"
    return "rtp"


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
        record("udp", "%s:%d" % src, data, kind=udp_kind(data))
        pcap_udp(src, sock.getsockname(), data)
        if echo:
            sock.sendto(data, src)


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
        async for msg in ws:
            kind = "text" if isinstance(msg, str) else "binary"
            data = msg.encode() if isinstance(msg, str) else msg
            with lock:
                state["ws_msgs"].append(
                    "%s:%s" % (kind, binascii.hexlify(data[:64]).decode()))
            record("ws", "", data, kind=kind)
            await ws.send(msg)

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


def main():
    global record_file, pcap_file
    ap = argparse.ArgumentParser()
    ap.add_argument("--record")
    ap.add_argument("--pcap")
    ap.add_argument("--host", default="127.0.0.1")
    args = ap.parse_args()
    if args.record:
        record_file = open(args.record, "w")
    if args.pcap:
        pcap_file = open(args.pcap, "wb")
        pcap_file.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0,
                                    65535, 228))

    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((args.host, 0))
    udp2 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp2.bind((args.host, 0))
    threading.Thread(target=udp_loop, args=(udp,), daemon=True).start()
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    raw.bind((args.host, 0))
    raw.listen(16)
    threading.Thread(target=raw_loop, args=(raw,), daemon=True).start()
    ws_port, wsz_port = start_websockets()

    print("READY udp=%d udp2=%d ws=%d wsz=%d raw=%d" % (
        udp.getsockname()[1], udp2.getsockname()[1], ws_port, wsz_port,
        raw.getsockname()[1]), flush=True)

    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd, rest = words[0], words[1:]
        reply = "OK"
        with lock:
            last = state["udp_last"]
        if cmd in ("udp_send", "udp_send_other", "udp_send_big"):
            if last is None:
                reply = "ERR no client"
            else:
                data = (b"\x80" * int(rest[0]) if cmd == "udp_send_big"
                        else binascii.unhexlify(rest[0] if rest else ""))
                sock = udp2 if cmd == "udp_send_other" else udp
                sock.sendto(data, last)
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
        elif cmd == "ws_msgs":
            with lock:
                reply = "OK " + ";".join(state["ws_msgs"])
        else:
            reply = "ERR unknown"
        print(reply, flush=True)


if __name__ == "__main__":
    main()
