#!/usr/bin/env python3
"""Kolt signaling in Python (stdlib only): RTCP APP framing, the payload
head, TLV items, the items of every message type, and the mini SDP blocks.

Written from the wire tables on its own, so that tests can hold the C++
codec against it in both directions:

    python3 kolt.py check CASES.json RESULT

CASES.json holds {"ours": [...], "theirs": [...]}. Each "ours" entry is a
packet our writer built ({"sub_type", "kind", "msg_id", "version", "hex",
"record"}): it is parsed here and must give "record", and building
"record" here must give the same bytes. Each "theirs" entry is a record
that this module builds into a packet; the hex goes into RESULT (lines
"hex: ..." after any "error: ..." lines) for the C++ reader, whose records
come back through

    python3 kolt.py compare CASES.json PARSED.json RESULT

Records are JSON dicts; byte strings that are not text are hex strings.
"""

import json
import struct
import sys

APP_NAMES = ["CON", "PUB", "SUB", "PUBU", "SUBU", "STOP", "DISC", "HEBT",
             "MTUD", "MTUE", "CTRL", "NOTI", "UNKNOWN", "UNKNOWN", "NWRF"]
CON, PUB, SUB, PUBU, SUBU, STOP, DISC, HEBT, MTUD, MTUE, CTRL, NOTI = range(12)
IPSWITCH, NWRF = 13, 14
REQUEST, FINAL, TEMP, ACK = range(4)


def app_name(sub_type):
    text = APP_NAMES[sub_type] if sub_type < len(APP_NAMES) else "UNKNOWN"
    # Four printable characters: a three-letter name ends with a blank.
    return (text.encode() + b"    ")[:4]


# --- TLV items --------------------------------------------------------------

class Items:
    """Builds a run of TLV items."""

    def __init__(self):
        self.out = bytearray()

    def u8(self, tag, v):
        self.out += struct.pack(">BHB", tag, 1, v)

    def u16(self, tag, v):
        self.out += struct.pack(">BHH", tag, 2, v)

    def u32(self, tag, v):
        self.out += struct.pack(">BHI", tag, 4, v)

    def raw(self, tag, value):
        if value:
            self.out += struct.pack(">BH", tag, len(value)) + bytes(value)

    def text(self, tag, value):
        self.raw(tag, value.encode("latin-1"))


def walk(data):
    """(tag, value or None when the value runs past the end) per item."""
    pos = 0
    while len(data) - pos >= 3:
        tag, length = struct.unpack_from(">BH", data, pos)
        end = pos + 3 + length
        yield tag, (bytes(data[pos + 3:end]) if end <= len(data) else None)
        if end > len(data):
            return
        pos = end


def values(data, tag):
    return [v for t, v in walk(data) if t == tag and v is not None]


def first(data, tag, default=b""):
    found = values(data, tag)
    return found[0] if found else default


def integer(data, tag, width):
    for t, v in walk(data):
        if t == tag:
            if v is None or len(v) < width:
                return 0
            return int.from_bytes(v[:width], "big")
    return 0


def txt(b):
    return b.decode("latin-1")


# --- mini SDP ----------------------------------------------------------------

def trans_flags(tc):
    if len(tc) < 2:
        return 0, False, False, False, False
    return (tc[0] >> 6, bool(tc[0] & 0x30), bool(tc[0] & 0x0C),
            bool(tc[0] & 0x03), tc[1] >= 0x40)


AUDIO_BYTES = ["codec_config", "bitrate", "aac_config", "opus_config",
               "trans_config", "fec_alg", "fec_config", "rtx_config",
               "red_config"]
VIDEO_BYTES = ["trans_config", "fec_alg", "fec_config", "rtx_config",
               "red_config", "sps", "pps", "vps", "msid_info"]


def default_head():
    return {"present": 0, "sdp_version": 1, "rtp_ext": "", "caps": "",
            "extra": "", "flag": 0, "attr_text": "", "attr_value": 0}


def write_head(h):
    attributes = Items()
    attributes.text(1, h["attr_text"])
    attributes.u8(2, h["attr_value"])
    it = Items()
    it.u8(1, h["sdp_version"])
    ext = bytes.fromhex(h["rtp_ext"])
    if len(ext) >= 2:
        it.raw(2, ext)
    it.raw(3, attributes.out)
    it.raw(4, bytes.fromhex(h["caps"]))
    extra = bytes.fromhex(h["extra"])
    if len(extra) >= 5:
        it.raw(5, extra)
    it.u8(6, h["flag"])
    return it.out


def read_head(data):
    attributes = first(data, 3)
    return {"present": 1, "sdp_version": integer(data, 1, 1) if values(
                data, 1) else 1,
            "rtp_ext": first(data, 2).hex(), "caps": first(data, 4).hex(),
            "extra": first(data, 5).hex(), "flag": integer(data, 6, 1),
            "attr_text": txt(first(attributes, 1)),
            "attr_value": integer(attributes, 2, 1)}


def write_audio(a):
    b = {k: bytes.fromhex(a[k]) for k in AUDIO_BYTES}
    it = Items()
    it.u8(14, a["active"])
    it.u8(1, a["pt"])
    it.text(2, a["msid"])
    it.u32(3, a["ssrc"])
    it.raw(4, b["codec_config"])
    it.raw(12, b["bitrate"])
    codec = b["codec_config"][0] if b["codec_config"] else 0
    if codec == 1:
        it.raw(5, b["aac_config"])
    elif codec == 2:
        it.raw(6, b["opus_config"])
    it.raw(7, b["trans_config"])
    _, _, rtx, fec, red = trans_flags(b["trans_config"])
    if fec:
        it.raw(8, b["fec_alg"])
        it.raw(10, b["fec_config"])
    if rtx:
        it.raw(9, b["rtx_config"])
    if red:
        it.raw(11, b["red_config"])
    return it.out


def read_audio(data):
    a = {"active": 1 if not values(data, 14) else int(
            integer(data, 14, 1) != 0),
         "pt": integer(data, 1, 1), "msid": txt(first(data, 2)),
         "ssrc": integer(data, 3, 4)}
    codec_config = first(data, 4)
    tc = first(data, 7)
    _, _, rtx, fec, red = trans_flags(tc)
    codec = codec_config[0] if codec_config else 0
    a.update({"codec_config": codec_config.hex(),
              "bitrate": first(data, 12).hex(),
              "aac_config": first(data, 5).hex() if codec == 1 else "",
              "opus_config": first(data, 6).hex() if codec == 2 else "",
              "trans_config": tc.hex(),
              "fec_alg": first(data, 8).hex() if fec else "",
              "fec_config": first(data, 10).hex() if fec else "",
              "rtx_config": first(data, 9).hex() if rtx else "",
              "red_config": first(data, 11).hex() if red else ""})
    return a


def write_video(v):
    b = {k: bytes.fromhex(v[k]) for k in VIDEO_BYTES}
    it = Items()
    it.u8(18, v["active"])
    it.u8(1, v["pt"])
    it.text(2, v["msid"])
    it.u32(3, v["ssrc"])
    it.u8(4, v["codec"])
    it.raw(5, b["trans_config"])
    _, _, rtx, fec, red = trans_flags(b["trans_config"])
    if fec:
        it.raw(6, b["fec_alg"])
        it.raw(11, b["fec_config"])
    if rtx:
        it.raw(7, b["rtx_config"])
    if red:
        it.raw(12, b["red_config"])
    if v["codec"] in (1, 2):
        it.raw(8, b["sps"])
        it.raw(9, b["pps"])
        if v["codec"] == 2:
            it.raw(10, b["vps"])
    for entry in v["correlative"]:
        it.raw(13, bytes.fromhex(entry))
    if len(b["msid_info"]) >= 7:
        it.raw(14, b["msid_info"])
    it.u8(15, v["ltr"])
    it.u8(19, v["rcc"])
    return it.out


def read_video(data):
    tc = first(data, 5)
    _, _, rtx, fec, red = trans_flags(tc)
    codec = integer(data, 4, 1) if values(data, 4) else 1
    return {"active": 1 if not values(data, 18) else int(
                integer(data, 18, 1) != 0),
            "pt": integer(data, 1, 1), "msid": txt(first(data, 2)),
            "ssrc": integer(data, 3, 4), "codec": codec,
            "trans_config": tc.hex(),
            "fec_alg": first(data, 6).hex() if fec else "",
            "fec_config": first(data, 11).hex() if fec else "",
            "rtx_config": first(data, 7).hex() if rtx else "",
            "red_config": first(data, 12).hex() if red else "",
            "sps": first(data, 8).hex(), "pps": first(data, 9).hex(),
            "vps": first(data, 10).hex() if codec == 2 else "",
            "correlative": [e.hex() for e in values(data, 13) if e],
            "msid_info": first(data, 14).hex(),
            "ltr": integer(data, 15, 1),
            "rcc": int(integer(data, 19, 1) != 0)}


def write_sdp(sdp):
    it = Items()
    for a in sdp["audio"]:
        it.raw(2, write_audio(a))
    for v in sdp["video"]:
        it.raw(3, write_video(v))
    return it.out


def read_sdp(data):
    head = first(data, 1)
    return {"head": read_head(head) if head else default_head(),
            "audio": [read_audio(b) for b in values(data, 2)],
            "video": [read_video(b) for b in values(data, 3)]}


def empty_sdp():
    return {"head": default_head(), "audio": [], "video": []}


# --- session block -------------------------------------------------------------

def write_session(s):
    it = Items()
    it.text(1, s["cookie"])
    if s["flag"]:
        it.u32(3, s["flag"])
    if s["head"]["present"]:
        it.raw(7, write_head(s["head"]))
    # Server-side fields (written only by the server).
    it.text(4, s.get("redirect_ip", ""))
    if s.get("redirect_port"):
        it.u16(5, s["redirect_port"])
    it.text(6, s.get("info", ""))
    return it.out


def read_session(data, client_side):
    head = first(data, 7)
    s = {"cookie": txt(first(data, 1)),
         "head": read_head(head) if head else default_head()}
    if client_side:
        # What the client reads.
        s.update({"redirect_ip": txt(first(data, 4)),
                  "redirect_port": integer(data, 5, 2),
                  "info": txt(first(data, 6))})
    else:
        s["flag"] = integer(data, 3, 4)
    return s


# --- message items -------------------------------------------------------------

def write_items(sub_type, kind, r):
    it = Items()
    if r is None:
        return it.out
    if kind == TEMP:
        it.text(6, r["trace_id"])
    elif kind == FINAL:
        if sub_type in (STOP, DISC, CTRL, NOTI):
            it.u16(1, r["code"])
            it.text(2, r["text"])
        elif sub_type in (CON, PUB, SUB):
            # Server answers.
            if sub_type != CON and r["sdp"]["audio"] + r["sdp"]["video"]:
                it.raw(4, write_sdp(r["sdp"]))
            it.u16(1, r["code"])
            it.text(2, r["text"])
            it.text(6, r["trace_id"])
            it.raw(23, write_session(r["session"]))
        elif sub_type in (PUBU, SUBU):
            it.u16(1, r["code"])
            it.text(2, r["text"])
            for m in r["msids"]:
                it.text(22, m)
        elif sub_type in (HEBT, MTUD):
            it.u16(1, r["code"])
            it.text(2, r["text"])
        elif sub_type == NWRF:
            it.u16(1, r["code"])
            it.raw(23, write_session(r["session"]))
    elif kind == REQUEST:
        if sub_type in (CON, PUB, SUB, PUBU, SUBU, STOP, CTRL, NWRF):
            it.text(3, r["url"])
        if sub_type in (PUB, SUB, PUBU, SUBU):
            it.raw(4, write_sdp(r["sdp"]))
        if sub_type in (PUB, SUB):
            it.u8(12, r["stream_mode"])
        if sub_type == SUB:
            it.u8(24, r["subscribe_flag"])
        if sub_type in (CON, PUB, SUB):
            it.raw(23, write_session(r["session"]))
        if sub_type == SUB:
            for m in r["msids"]:
                it.text(22, m)
        if sub_type in (PUBU, SUBU):
            for cmd, msid in r["updates"]:
                it.raw(5, bytes([cmd]) + msid.encode("latin-1"))
        if sub_type in (STOP, DISC):
            it.u16(1, r["code"])
            it.text(2, r["text"])
        if sub_type == HEBT:
            it.u8(40, r["role"])
        if sub_type in (MTUD, MTUE):
            it.u16(10, r["value"])
        if sub_type == MTUE:
            it.u8(11, r["flag"])
        if sub_type == CTRL:
            it.u32(18, r["value"])
            for m in r["msids"]:
                it.text(22, m)
        if sub_type == NOTI:
            it.u8(19, r["notify_type"])
            it.u8(20, r["flag"])
            it.raw(21, bytes.fromhex(r["body"]))
            it.u32(25, r["value"])
    return it.out


def read_items(sub_type, kind, d, client_side):
    """The record of a message as the other side reads it; client_side
    reads what the client reads (server answers and requests)."""
    if kind == TEMP:
        return {"trace_id": txt(first(d, 6))}
    if kind == FINAL:
        r = {"code": integer(d, 1, 2), "text": txt(first(d, 2))}
        if sub_type in (CON, PUB, SUB):
            r["trace_id"] = txt(first(d, 6))
            r["session"] = read_session(first(d, 23), True)
            if sub_type != CON:
                sdp = first(d, 4)
                r["sdp"] = read_sdp(sdp) if sdp else empty_sdp()
        elif sub_type in (PUBU, SUBU):
            r["msids"] = [txt(m) for m in values(d, 22) if m]
        elif sub_type == MTUD:
            r["text"] = ""
        elif sub_type == NWRF:
            r = {"code": r["code"],
                 "session": read_session(first(d, 23), True)}
        return r
    r = {}
    if sub_type in (CON, PUB, SUB, PUBU, SUBU, STOP, CTRL, NWRF):
        r["url"] = txt(first(d, 3))
    if sub_type in (PUB, SUB, PUBU, SUBU):
        r["sdp"] = read_sdp(first(d, 4))
    if sub_type in (PUB, SUB):
        r["stream_mode"] = integer(d, 12, 1)
    if sub_type == SUB:
        r["subscribe_flag"] = integer(d, 24, 1)
        r["msids"] = [txt(m) for m in values(d, 22) if m]
    if sub_type in (CON, PUB, SUB):
        r["session"] = read_session(first(d, 23), False)
    if sub_type in (PUBU, SUBU):
        r["updates"] = [[u[0], txt(u[1:])] for u in values(d, 5) if u]
    if sub_type in (STOP, DISC):
        r["code"] = integer(d, 1, 2)
        r["text"] = txt(first(d, 2))
    if sub_type == HEBT:
        r["role"] = integer(d, 40, 1)
    if sub_type in (MTUD, MTUE):
        r["value"] = integer(d, 10, 2)
    if sub_type == MTUE:
        r["flag"] = integer(d, 11, 1)
    if sub_type == CTRL:
        r["value"] = integer(d, 18, 4)
        r["msids"] = [txt(m) for m in values(d, 22) if m]
    if sub_type == NOTI:
        r["notify_type"] = integer(d, 19, 1)
        r["flag"] = integer(d, 20, 1)
        r["body"] = first(d, 21).hex()
        if not client_side:
            r["value"] = integer(d, 25, 4)
    return r


# --- packets -------------------------------------------------------------------

def build(sub_type, kind, msg_id, record, version=2, ssrc=0x5EED5EED):
    payload = bytes([version, kind & 0x0F]) + struct.pack(">H", msg_id)
    payload += write_items(sub_type, kind, record)
    payload += b"\xff" * (-len(payload) % 4)
    words = (len(payload) + 12) // 4 - 1
    return (bytes([0x80 | sub_type, 204]) + struct.pack(">HI", words, ssrc) +
            app_name(sub_type) + payload)


def parse(packet):
    """(sub_type, ssrc, name, version, kind, msg_id, items) or None."""
    if len(packet) < 4 or packet[0] >> 6 != 2 or packet[1] != 204:
        return None
    size = struct.unpack_from(">H", packet, 2)[0] * 4
    if size + 4 > len(packet):
        return None
    body = packet[4:4 + size]
    if packet[0] & 0x20:
        if size == 0 or body[-1] == 0 or body[-1] > size:
            return None
        body = body[:size - body[-1]]
    if len(body) < 8 or len(body) % 4:
        return None
    ssrc = struct.unpack_from(">I", body, 0)[0]
    data = body[8:]
    version, kind, msg_id = 2, 0, 0
    if len(data) >= 4:
        version, kind, msg_id = data[0], data[1] & 0x0F, struct.unpack_from(
            ">H", data, 2)[0]
        data = data[4:]
    return packet[0] & 0x1F, ssrc, body[4:8], version, kind, msg_id, data


# --- reliable head (version 3) and ACK packets -------------------------------

def strip_reliable(packet):
    """(reliable flag, sn, the packet without its head) of a version-3
    data packet, or None when it is too short to hold the head."""
    if len(packet) < 20 or packet[12] != 3:
        return None
    plain = bytearray(packet[:13] + packet[17:])
    struct.pack_into(">H", plain, 2, len(packet) // 4 - 2)
    return bool(packet[13] & 0x10), struct.unpack_from(">H", packet, 15)[0], \
        bytes(plain)


def build_ack(ack_sn, sack=None, nack=None):
    """An ACK packet; sack = (start, mask8), nack = [(start, mask16), ...]."""
    flags = (0x80 if sack else 0) | (0x40 if nack else 0)
    body = bytes([3, flags]) + struct.pack(">H", ack_sn)
    if sack:
        body += struct.pack(">HB", sack[0], sack[1])
    if nack:
        body += bytes([len(nack)])
        for start, mask in nack:
            body += struct.pack(">HH", start, mask)
    else:
        body += b"\0"
    body += b"\xff" * (-len(body) % 4)
    words = (len(body) + 12) // 4 - 1
    return bytes([0x9E, 204]) + struct.pack(">HI", words, 0) + b"ACK\0" + body


def parse_ack(packet):
    """(ack sn, sack or None, [nack items]) of an ACK packet, or None."""
    if len(packet) < 16 or packet[0] & 0x1F != 30 or packet[1] != 204:
        return None
    flags = packet[13]
    ack_sn = struct.unpack_from(">H", packet, 14)[0]
    pos, sack, nack = 16, None, []
    if flags & 0x80 and len(packet) >= 19:
        sack = struct.unpack_from(">HB", packet, 16)
        pos = 19
    if flags & 0x40 and len(packet) >= pos + 5:
        count = packet[pos]
        for i in range(count):
            at = pos + 1 + 4 * i
            if at + 4 > len(packet):
                break
            nack.append(struct.unpack_from(">HH", packet, at))
    return ack_sn, sack, nack


def check(cases_file, result_file):
    cases = json.load(open(cases_file))
    errors = []
    for i, c in enumerate(cases["ours"]):
        packet = bytes.fromhex(c["hex"])
        parsed = parse(packet)
        if parsed is None:
            errors.append("ours[%d]: not a Kolt packet" % i)
            continue
        sub_type, ssrc, name, version, kind, msg_id, items = parsed
        head = (sub_type, name, version, kind, msg_id)
        want = (c["sub_type"], app_name(c["sub_type"]), c["version"],
                c["kind"], c["msg_id"])
        if head != want:
            errors.append("ours[%d]: head %r != %r" % (i, head, want))
        record = read_items(sub_type, kind, items, False)
        if record != c["record"]:
            errors.append("ours[%d]: read %s != %s" % (
                i, json.dumps(record, sort_keys=True),
                json.dumps(c["record"], sort_keys=True)))
        rebuilt = build(sub_type, kind, msg_id, c["record"], version, ssrc)
        if rebuilt != packet:
            errors.append("ours[%d]: built %s != %s" % (i, rebuilt.hex(),
                                                         c["hex"]))
    for i, c in enumerate(cases.get("acks", [])):
        got = parse_ack(bytes.fromhex(c["hex"]))
        want = (c["ack"], tuple(c["sack"]) if c["sack"] else None,
                [tuple(n) for n in c["nack"]])
        if got != want:
            errors.append("acks[%d]: %r != %r" % (i, got, want))
        rebuilt = build_ack(c["ack"], want[1], want[2]).hex()
        if rebuilt != c["hex"]:
            errors.append("acks[%d]: built %s != %s" % (i, rebuilt, c["hex"]))
    for i, c in enumerate(cases.get("reliable", [])):
        got = strip_reliable(bytes.fromhex(c["hex"]))
        if got is None or got[0] != c["reliable"] or got[1] != c["sn"] or \
                got[2].hex() != c["plain"]:
            errors.append("reliable[%d]: %r" % (i, got))
    theirs = [build(c["sub_type"], c["kind"], c["msg_id"], c["record"]).hex()
              for c in cases["theirs"]]
    write_result(result_file, errors, theirs)


def compare(cases_file, parsed_file, result_file):
    cases = json.load(open(cases_file))["theirs"]
    parsed = json.load(open(parsed_file))
    errors = []
    if len(parsed) != len(cases):
        errors.append("%d records for %d packets" % (len(parsed), len(cases)))
    for i, (c, got) in enumerate(zip(cases, parsed)):
        # What a client reads of the server's record.
        want = read_items(c["sub_type"], c["kind"], write_items(
            c["sub_type"], c["kind"], c["record"]), True)
        if got != want:
            errors.append("theirs[%d]: %s != %s" % (
                i, json.dumps(got, sort_keys=True),
                json.dumps(want, sort_keys=True)))
    write_result(result_file, errors, [])


def write_result(result_file, errors, packets):
    """One line each: "error: ..." or "hex: ..." (easy to read from C++)."""
    with open(result_file, "w") as out:
        for e in errors:
            out.write("error: %s\n" % e)
        for p in packets:
            out.write("hex: %s\n" % p)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "check":
        check(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 5 and sys.argv[1] == "compare":
        compare(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sys.exit(__doc__)
