"""Hooks for rtc_standin.py (--hooks): the server side of Kolt signaling,
built on kolt.py, for clients of version 2 (the recorder) and version 3
(the reliable layer) alike, over UDP and WebSocket.

Requests are answered to their sender: PUB and SUB with code 200, a trace
id, a mini SDP and a session block echoing the extension pairs (a SUB is
answered with the tracks of the last PUB of its url, when there was one);
HEBT, PUBU, SUBU, STOP, DISC, NOTI and NWRF with 200. A repeated request
(same client, same msg id) gets the same answer again. Version-3 packets
lose their reliable head; every reliable one is acknowledged (cumulative
ACK) and handled once, in sn order (later ones wait for the gap). The
JSON log (--record) gets a line per reliable packet handled (request or
answer: "handled", with its sn), per one that arrived ahead of the sn
expected ("early"), and per one handled after a packet of a later sn
("out_of_order"): that never happens unless "unordered" switches the
ordering off. This
side's own packets to such a client are reliable with their sn counted
from 0, resent every 100 ms until acknowledged (cumulatively or by SACK).
With "lossy" set, the signaling of version-3 clients crosses a seeded lossy
link both ways: each packet is dropped, duplicated or held back behind the
next one (reordered), each with the given rate.

Media relay: RTP and RTCP from a publisher go on unchanged to every client
that has subscribed (RTP also to a tap, when set), and a subscriber's RTCP
goes back to the publishers; the stand-in's own accounting still sees it.
The relay may lose (seeded) and delay what it forwards.

Commands (stdin "hook <words>"):
  code <type> <code>     final code for a type (e.g. "code hebt 503")
  silent <type> [udp|ws|off]
                         never answer a type (over one protocol only;
                         "off" undoes)
  drop <type> <n>        ignore the first n copies of a type
  cookie <text>          answer PUB with 601 and this cookie once
  noti <notify type> <hex body>
  stop <url> | disc | ipswitch [nonce2]
                         server requests, to every client seen
  tap <port>             copy relayed RTP to 127.0.0.1:<port> (0: off)
  hold <type>            keep the final answers of a type back (the request
                         itself is taken: a SUB's client is relayed media
                         at once, so it meets RTP before its answer)
  release <type>         -> OK <answers sent>: the held answers go out, and
                            the type is answered at once again
  media_lossy <rate> <seed> <delay ms>
                         the relay drops each packet with the rate and
                         holds the others for the delay (rate 0, delay 0:
                         off)
  relayed                -> OK ssrc:forwarded:dropped;...  (RTP the relay
                            handled for subscribers, per SSRC; the tap's
                            copies are not counted)
  relayed_numbers        -> OK ssrc:numbers:never_forwarded;...  (distinct
                            RTP sequence numbers the first subscriber was
                            sent, and those of them of which no copy
                            reached it: what its receiver can call lost)
  lossy <rate> <seed>    the lossy link (rate 0: off)
  unordered on|off       handle a reliable request as soon as it first
                         arrives, gap or not (a server that breaks the
                         order, to show the log sees it)
  order                  -> OK <handled out of order> <arrived early>
  delivered              -> OK type:msgid,...  (the requests handled, in
                            order, of every client)
  seen <type>            -> OK <requests of the type received>
  answered <type>        -> OK <count> <last code>  (the client's final
                            answers to server requests of the type)
  sent <type>            -> OK <answers and requests of the type sent>
  trace_ids              -> OK id,...  (the trace ids PUB answers gave, in
                            order)
  pub_audio              -> OK pt:ssrc:codec_config:aac_config;...  (the
                            audio tracks the last PUB announced, bytes in
                            hex)
  cookie_of <type>       -> OK <first>,<last>: the session cookies of the
                            first and the last answered request of the type
                            (pub, sub)
  nwrf_token <nonce2>    -> OK 1 when the last NWRF's token is the SHA-256
                            hex of its join fields, "OK 0 <url>" otherwise
Types are the APP names in lower case (pub, sub, hebt, ...).
"""

import hashlib
import os
import random
import struct
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kolt  # noqa: E402

try:
    ctx  # noqa: F821  (given by rtc_standin.py)
except NameError:
    ctx = None

state_lock = threading.Lock()
seen = {}        # sub_type -> requests received (copies included)
finals = {}      # sub_type -> [count, last code] of the client's answers
nwrf_urls = []   # the urls of NWRF requests, in order
cookies = {}     # sub_type -> [first, last] session cookie of its requests
sent = {}        # sub_type -> packets sent
codes = {}       # sub_type -> final code
silent = set()   # (sub_type, "udp" | "ws" | None): never answered
drops = {}       # sub_type -> copies still to ignore
held = {}        # sub_type -> [(addr, answer packet (plain)), ...] kept back
cookie = [""]    # a 601 cookie to hand out once
answers = {}     # (addr, msg_id, sub_type) -> answer packet (plain)
last_pub = {}    # url -> mini SDP record of its last PUB
pub_trace_ids = []  # the trace ids PUB answers gave, in order
# addr -> {"version", "tx_sn", "rx_next", "pending", "msg_id", "unacked"}
clients = {}
delivered = []   # "type:msgid" of every request handled, in order
lossy = {"rate": 0.0, "rng": None, "held": {}}
order = {"unordered": False, "out_of_order": 0, "early": 0}
resender = [None]
subscribers = set()  # addrs that sent SUB
publishers = set()   # addrs that sent PUB
tap = [None]     # a UDP address relayed RTP is copied to
media = {"rate": 0.0, "rng": None, "delay_ms": 0}
relayed = {}     # RTP ssrc -> [forwarded, dropped] to subscribers
numbers = {}     # RTP ssrc -> [numbers seen, numbers forwarded] (first target)


def type_of(name):
    name = name.upper()
    if name == "IPSWITCH":
        return kolt.IPSWITCH
    return kolt.APP_NAMES.index(name)


def client(addr):
    return clients.setdefault(addr, {"version": 2, "tx_sn": 0, "rx_next": 0,
                                     "pending": {}, "msg_id": 0x8000,
                                     "unacked": {}, "last_sn": None})


def add_reliable(plain, sn):
    """A version-3 packet: the reliable head after the version byte."""
    out = bytearray(plain[:12] + bytes([3, 0x10, 0]) +
                    struct.pack(">H", sn & 0xFFFF) + plain[13:])
    struct.pack_into(">H", out, 2, len(out) // 4 - 1)
    return bytes(out)


def outgoing(addr, plain):
    """The packet as this client takes it (caller holds state_lock)."""
    c = client(addr)
    sub_type = plain[0] & 0x1F
    sent[sub_type] = sent.get(sub_type, 0) + 1
    if c["version"] != 3:
        return plain
    sn = c["tx_sn"]
    c["tx_sn"] = (sn + 1) & 0xFFFF
    packet = add_reliable(plain, sn)
    c["unacked"][sn] = [packet, time.monotonic()]
    start_resender()
    return packet


def take_reliable(addr, sn, plain):
    """(sn, packet) of the packets to handle now, in order, and the
    cumulative ACK (caller holds state_lock). Old copies and packets 1001
    or more ahead give none."""
    c = client(addr)
    ahead = (sn - c["rx_next"]) & 0xFFFF
    ready = []
    if ahead < 1001 and sn not in c["pending"]:
        if ahead > 0:
            order["early"] += 1
            if ctx is not None:
                ctx.log("early", client="%s:%s" % addr, sn=sn,
                        expected=c["rx_next"])
        if ahead > 0 and order["unordered"]:
            ready.append((sn, plain))
            plain = None  # handled: its turn in order only moves rx_next
        c["pending"][sn] = plain
    while c["rx_next"] in c["pending"]:
        p = c["pending"].pop(c["rx_next"])
        if p is not None:
            ready.append((c["rx_next"], p))
        c["rx_next"] = (c["rx_next"] + 1) & 0xFFFF
    return ready, kolt.build_ack((c["rx_next"] - 1) & 0xFFFF)


def note_handled(src, sn, sub_type, kind, msg_id):
    """Logs a reliable packet handled; one handled after a packet of a
    later sn is out of order (caller holds state_lock)."""
    c = client(src)
    last = c["last_sn"]
    late = last is not None and not 0 < (sn - last) & 0xFFFF < 0x8000
    if ctx is not None:
        name = kolt.app_name(sub_type).rstrip().decode().lower()
        ctx.log("out_of_order" if late else "handled",
                client="%s:%s" % src, sn=sn, type=name, kind=kind,
                msg_id=msg_id, after=last)
    if late:
        order["out_of_order"] += 1
    else:
        c["last_sn"] = sn


def on_ack(addr, packet):
    """Forgets what an ACK covers (caller holds state_lock)."""
    parsed = kolt.parse_ack(packet)
    if parsed is None:
        return
    ack_sn, sack, _ = parsed
    unacked = client(addr)["unacked"]
    for sn in list(unacked):
        if (ack_sn - sn) & 0xFFFF < 0x8000:
            del unacked[sn]
    if sack:
        start, mask = sack
        for i in range(8):
            if mask & (1 << i):
                unacked.pop((start + 1 + i) & 0xFFFF, None)


def lossy_out(addr, packets):
    """What of `packets` leaves now; held ones leave a little later
    (caller holds state_lock)."""
    rng = lossy["rng"]
    if rng is None or client(addr)["version"] != 3:
        return packets
    out = []
    for p in packets:
        roll = rng.random()
        rate = lossy["rate"]
        if roll < rate:
            continue                                   # dropped
        if roll < 2 * rate:
            out += [p, p]                              # duplicated
        elif roll < 3 * rate and ctx is not None:
            threading.Timer(0.03, ctx.send, args=(p, addr)).start()
        else:
            out.append(p)
    return out


def resend_loop():
    while True:
        time.sleep(0.05)
        now = time.monotonic()
        with state_lock:
            due = []
            for addr, c in clients.items():
                for entry in c["unacked"].values():
                    if now - entry[1] >= 0.1:
                        entry[1] = now
                        due += [(p, addr) for p in lossy_out(addr, [entry[0]])]
        for p, addr in due:
            ctx.send(p, addr)


def start_resender():
    if resender[0] is None and ctx is not None:
        resender[0] = threading.Thread(target=resend_loop, daemon=True)
        resender[0].start()


def session_answer(record):
    head = dict(record["session"]["head"]) if "session" in record else \
        kolt.default_head()
    return {"cookie": "", "flag": 0, "head": head, "redirect_ip": "",
            "redirect_port": 0, "info": ""}


def answer(sub_type, msg_id, record):
    """The final answer's record, or None when there is none."""
    code = codes.get(sub_type, 200)
    if sub_type in (kolt.PUB, kolt.SUB):
        sdp = record["sdp"]
        if sub_type == kolt.PUB:
            last_pub[record["url"]] = sdp
        elif record["url"] in last_pub:
            sdp = last_pub[record["url"]]
        session = session_answer(record)
        if sub_type == kolt.PUB and cookie[0]:
            code, session["cookie"], cookie[0] = 601, cookie[0], ""
        trace_id = "trace-%d" % msg_id
        if sub_type == kolt.PUB and trace_id not in pub_trace_ids:
            pub_trace_ids.append(trace_id)
        return {"code": code, "text": "", "trace_id": trace_id,
                "session": session, "sdp": sdp}
    if sub_type in (kolt.PUBU, kolt.SUBU):
        return {"code": code, "text": "", "msids": []}
    if sub_type == kolt.NWRF:
        return {"code": code, "session": session_answer({})}
    if sub_type in (kolt.HEBT, kolt.STOP, kolt.DISC, kolt.NOTI, kolt.MTUD):
        return {"code": code, "text": "finalresp"}
    return None


def on_app(data, src):
    with state_lock:
        packets = [data]
        if lossy["rng"] is not None and len(data) >= 13 and data[12] == 3:
            roll = lossy["rng"].random()
            rate = lossy["rate"]
            held = lossy["held"].pop(src, None)
            if roll < rate:
                packets = []                           # dropped
            elif roll < 2 * rate:
                packets = [data, data]                 # duplicated
            elif roll < 3 * rate and held is None:
                lossy["held"][src] = data              # behind the next one
                packets = []
            if held is not None:
                packets.append(held)
        replies = []
        for p in packets:
            replies += handle(p, src)
        return lossy_out(src, replies)


def handle(data, src):
    """The packets that answer one datagram (caller holds state_lock)."""
    if len(data) >= 2 and data[0] & 0x1F == 30:
        on_ack(src, data)
        return []
    if len(data) >= 13 and data[12] == 3:
        client(src)["version"] = 3
        stripped = kolt.strip_reliable(data)
        if stripped is None:
            return []
        reliable, sn, plain = stripped
        if not reliable:
            return process(plain, src)
        ready, ack = take_reliable(src, sn, plain)
        replies = [ack]
        for ready_sn, p in ready:
            replies += process(p, src, ready_sn)
        return replies
    return process(data, src)


def process(data, src, sn=None):
    """Handles one plain packet (of that reliable sn); its answers (caller
    holds state_lock)."""
    replies = []
    parsed = kolt.parse(data)
    if parsed is None:
        return replies
    sub_type, _, _, _, kind, msg_id, items = parsed
    if sn is not None:
        note_handled(src, sn, sub_type, kind, msg_id)
    if kind == kolt.FINAL:
        entry = finals.setdefault(sub_type, [0, -1])
        entry[0] += 1
        entry[1] = kolt.integer(items, 1, 2)
    if kind != kolt.REQUEST:
        return replies  # answers to our requests
    seen[sub_type] = seen.get(sub_type, 0) + 1
    delivered.append("%s:%d" % (kolt.app_name(sub_type).rstrip()
                                .decode().lower(), msg_id))
    if sub_type == kolt.NWRF:
        nwrf_urls.append(kolt.txt(kolt.first(items, 3)))
    if drops.get(sub_type, 0) > 0:
        drops[sub_type] -= 1
        return replies
    proto = "ws" if src[0] == "ws" else "udp"
    if (sub_type, None) in silent or (sub_type, proto) in silent:
        return replies
    if sub_type == kolt.SUB:
        subscribers.add(src)
    if sub_type == kolt.PUB:
        publishers.add(src)
    if sub_type in (kolt.PUB, kolt.SUB):
        cookie = kolt.read_session(kolt.first(items, 23),
                                   False)["cookie"]
        cookies.setdefault(sub_type, [cookie, cookie])[1] = cookie
    key = (src, msg_id, sub_type)
    plain = answers.get(key)
    if plain is None:
        record = kolt.read_items(sub_type, kind, items, False)
        reply = answer(sub_type, msg_id, record)
        if reply is None:
            return replies
        plain = kolt.build(sub_type, kolt.FINAL, msg_id, reply,
                           version=3 if client(src)["version"] == 3
                           else 2)
        answers[key] = plain
    if sub_type in held:
        if (src, plain) not in held[sub_type]:
            held[sub_type].append((src, plain))
        return replies
    replies.append(outgoing(src, plain))
    return replies


def relay(data, targets, ssrc=None, counted=0):
    """Forwards media through the (possibly lossy, delayed) relay; the
    first `counted` targets of an RTP packet (of `ssrc`) are counted."""
    if ctx is None:
        return
    with state_lock:
        rng, rate, delay = media["rng"], media["rate"], media["delay_ms"]
        keep = []
        for i, a in enumerate(targets):
            ok = rng is None or rng.random() >= rate
            if ok:
                keep.append(a)
            if ssrc is not None and i < counted:
                relayed.setdefault(ssrc, [0, 0])[0 if ok else 1] += 1
            if ssrc is not None and i == 0 < counted:
                seq = struct.unpack(">H", data[2:4])[0]
                seen, sent = numbers.setdefault(ssrc, [set(), set()])
                seen.add(seq)
                if ok:
                    sent.add(seq)
    for addr in keep:
        if delay > 0:
            threading.Timer(delay / 1000.0, ctx.send,
                            args=(data, addr)).start()
        else:
            ctx.send(data, addr)


def on_rtp(data, src):
    with state_lock:
        targets = [a for a in subscribers if a != src]
        counted = len(targets)
        if tap[0] is not None:
            targets.append(tap[0])
    ssrc = struct.unpack(">I", data[8:12])[0] if len(data) >= 12 else None
    relay(data, targets, ssrc, counted)
    return None  # the stand-in goes on to count it


def on_rtcp(data, src):
    with state_lock:
        if src in subscribers:
            targets = [a for a in publishers if a != src]
        else:
            targets = [a for a in subscribers if a != src]
    relay(data, targets)
    return None


def server_request(sub_type, record=None, raw=None):
    """Sends a request to every client seen; the count sent."""
    n = 0
    with state_lock:
        targets = list(ctx.clients) if ctx else []
        for addr in targets:
            c = client(addr)
            if raw is not None:
                plain = raw
            else:
                c["msg_id"] = (c["msg_id"] + 1) & 0xFFFF
                plain = kolt.build(sub_type, kolt.REQUEST, c["msg_id"],
                                   record, version=c["version"])
            packet = plain if raw is not None else outgoing(addr, plain)
            for p in lossy_out(addr, [packet]):
                ctx.send(p, addr)
            n += 1
    return n


def ip_switch_packet(nonce2):
    """Sub type 13 with the nonce in the name field, no payload."""
    name = (nonce2.encode() + b"\0\0\0\0")[:4] if nonce2 else b""
    body = struct.pack(">I", 0x5EED5EED) + name
    return bytes([0x80 | kolt.IPSWITCH, 204]) + \
        struct.pack(">H", (len(body) + 4) // 4 - 1) + body


def on_command(words):
    if not words:
        return "ERR empty"
    cmd, rest = words[0], words[1:]
    if cmd == "release" and len(rest) == 1:
        with state_lock:
            due = [(p, addr) for addr, plain in held.pop(type_of(rest[0]), [])
                   for p in lossy_out(addr, [outgoing(addr, plain)])]
        for p, addr in due:
            ctx.send(p, addr)
        return "OK %d" % len(due)
    with state_lock:
        if cmd == "code" and len(rest) == 2:
            codes[type_of(rest[0])] = int(rest[1])
            return "OK"
        if cmd == "silent" and rest:
            how = rest[1] if len(rest) > 1 else None
            if how == "off":
                silent.difference_update(
                    {(type_of(rest[0]), p) for p in (None, "udp", "ws")})
            else:
                silent.add((type_of(rest[0]), how))
            return "OK"
        if cmd == "drop" and len(rest) == 2:
            drops[type_of(rest[0])] = int(rest[1])
            return "OK"
        if cmd == "lossy" and len(rest) == 2:
            rate = float(rest[0])
            lossy["rate"] = rate
            lossy["rng"] = random.Random(int(rest[1])) if rate > 0 else None
            return "OK"
        if cmd == "media_lossy" and len(rest) == 3:
            media["rate"] = float(rest[0])
            media["rng"] = (random.Random(int(rest[1]))
                            if media["rate"] > 0 else None)
            media["delay_ms"] = int(rest[2])
            return "OK"
        if cmd == "unordered" and len(rest) == 1:
            order["unordered"] = rest[0] == "on"
            return "OK"
        if cmd == "relayed":
            return "OK " + ";".join("%d:%d:%d" % (k, v[0], v[1])
                                    for k, v in sorted(relayed.items()))
        if cmd == "relayed_numbers":
            return "OK " + ";".join(
                "%d:%d:%d" % (k, len(v[0]), len(v[0] - v[1]))
                for k, v in sorted(numbers.items()))
        if cmd == "order":
            return "OK %d %d" % (order["out_of_order"], order["early"])
        if cmd == "delivered":
            return "OK " + ",".join(delivered)
        if cmd == "tap" and len(rest) == 1:
            port = int(rest[0])
            tap[0] = ("127.0.0.1", port) if port else None
            return "OK"
        if cmd == "cookie" and len(rest) == 1:
            cookie[0] = rest[0]
            return "OK"
        if cmd == "hold" and len(rest) == 1:
            held.setdefault(type_of(rest[0]), [])
            return "OK"
        if cmd == "seen" and len(rest) == 1:
            return "OK %d" % seen.get(type_of(rest[0]), 0)
        if cmd == "trace_ids":
            return "OK " + ",".join(pub_trace_ids)
        if cmd == "pub_audio":
            sdp = list(last_pub.values())[-1] if last_pub else None
            return "OK " + ";".join(
                "%d:%d:%s:%s" % (a["pt"], a["ssrc"], a["codec_config"],
                                 a["aac_config"])
                for a in (sdp["audio"] if sdp else []))
        if cmd == "sent" and len(rest) == 1:
            return "OK %d" % sent.get(type_of(rest[0]), 0)
        if cmd == "cookie_of" and len(rest) == 1:
            return "OK " + ",".join(cookies.get(type_of(rest[0]), []))
        if cmd == "answered" and len(rest) == 1:
            return "OK %d %d" % tuple(finals.get(type_of(rest[0]), [0, -1]))
        if cmd == "nwrf_token" and len(rest) == 1:
            if not nwrf_urls:
                return "OK 0 none"
            url = nwrf_urls[-1]
            q = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query))
            text = "".join(q.get(k, "") for k in (
                "appid", "channelid", "userid", "nonce", "timestamp",
                "vip")) + rest[0] + q.get("sessionid", "")
            ok = hashlib.sha256(text.encode()).hexdigest() == q.get("token")
            return "OK 1" if ok else "OK 0 " + url
    if cmd == "noti" and len(rest) == 2:
        n = server_request(kolt.NOTI, {"notify_type": int(rest[0]),
                                       "flag": 0, "body": rest[1],
                                       "value": 0})
        return "OK %d" % n
    if cmd == "stop" and len(rest) == 1:
        return "OK %d" % server_request(kolt.STOP, {"url": rest[0],
                                                    "code": 0, "text": ""})
    if cmd == "disc":
        return "OK %d" % server_request(kolt.DISC, {"code": 0, "text": ""})
    if cmd == "ipswitch":
        packet = ip_switch_packet(rest[0] if rest else "")
        return "OK %d" % server_request(kolt.IPSWITCH, raw=packet)
    return "ERR unknown"
