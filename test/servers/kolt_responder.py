"""Hooks for rtc_standin.py (--hooks): the server side of Kolt signaling in
the recorder mode (version byte 2), built on kolt.py.

Requests are answered from the UDP socket: PUB and SUB with code 200, a
trace id, the request's mini SDP tracks and a session block echoing the
extension pairs; HEBT, STOP, DISC and NOTI with 200. Repeated requests
(the client resends until answered) get the same answer again. Every
request is counted by type in `seen` (for the record file and tests).
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kolt  # noqa: E402

seen = {}


def answer(sub_type, msg_id, record):
    if sub_type in (kolt.PUB, kolt.SUB):
        head = dict(record["session"]["head"])
        session = {"cookie": "", "flag": 0, "head": head,
                   "redirect_ip": "", "redirect_port": 0, "info": ""}
        return {"code": 200, "text": "", "trace_id": "trace-%d" % msg_id,
                "session": session, "sdp": record["sdp"]}
    if sub_type in (kolt.HEBT, kolt.STOP, kolt.DISC, kolt.NOTI):
        return {"code": 200, "text": "finalresp"}
    return None


def on_app(data, src):
    parsed = kolt.parse(data)
    if parsed is None:
        return None
    sub_type, _, _, version, kind, msg_id, items = parsed
    if version != 2:
        return None
    seen[sub_type] = seen.get(sub_type, 0) + 1
    if kind != kolt.REQUEST:
        return []  # acknowledgements of our answers
    record = kolt.read_items(sub_type, kind, items, False)
    reply = answer(sub_type, msg_id, record)
    if reply is None:
        return []
    return [kolt.build(sub_type, kolt.FINAL, msg_id, reply)]
