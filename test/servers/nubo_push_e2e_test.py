"""End to end: tools/tavo-push publishes a "nubo://" URL to the stand-in on
127.0.0.1, through the real signaling, QoS engine, call, RTP and pacing;
the stand-in's receiving role depacketizes the video it records to Annex B,
which `ffmpeg -xerror` must decode whole; GStreamer's own depacketizer must
decode as many pictures from the stand-in's pcap, and the audio RTP, as
ADTS, must be AAC LC that decodes and lasts as long as the video.

Two uses:
  nubo_push_e2e_test.py --verdict [tavo-push options...]
      scripts/push_check.sh's nubo mode (PUSH_SERVER=nubo, scripts/run.sh
      --nubo): one push to the stand-in, the checks, the same "verdict:"
      line and exit status as the RTMP mode. Environment as push_check.sh's
      (TAVO_PUSH, PUSH_SECONDS, PUSH_FPS_TOLERANCE, PUSH_OUT). It leaves
      video.h264 (what the stand-in received), server.pcap, audio.aac,
      tavo-push.log, trace_ids.txt and pub_audio.txt (what the stand-in's
      PUB answers gave, what the PUB announced) in PUSH_OUT.
  nubo_push_e2e_test.py
      the test: that nubo mode, run through scripts/push_check.sh with an
      SEI message of 100 bytes holding 00 00 01, repeat 3; the SEI must
      reach the stand-in exactly, the push's trace id must be the
      stand-in's, and the push must report its start and its stop.
      The push runs until the stand-in holds TAVO_NUBO_PUSH_FRAMES (default
      20) whole frames and the SEI frames (NUBO_UNTIL_FRAMES in --verdict),
      so that a loaded machine makes the run longer rather than short of
      frames. In CI (CI set) a missing peer fails; locally it skips. The
      verdict also reads the video's RTP clock from the pcap: 90 kHz,
      forward on every frame, and, against the camera's frame numbers in
      the pictures, at the asked frame rate (within PUSH_FPS_TOLERANCE;
      not judged when the pusher warned of low performance, as it does
      when it lowers the capture rate on a machine that cannot keep up).
      A second test has the stand-in refuse the publish: the public pusher
      falls back to "rtmp://" on an nginx the test starts, whose recording
      must decode.
  nubo_push_e2e_test.py NuboPushSoak (TAVO_SOAK=1; scripts/soak.sh)
      the long runs: the stand-in loses 5 % of the video RTP
      (NUBO_RECEIVER_LOSS in --verdict) and NACKs must bring it back; a
      push through a 600 kbit/s tbf on the pusher's end of a veth pair
      between two private network namespaces (ShapedLink); a URL
      whose host is not found (-6) falls back to "rtmp://" as the refused
      publish does (private namespaces, the stand-in as the resolver); the
      stand-in goes silent until the push reports the loss and comes back
      3 s later: the push reconnects and the video decodes again from the
      new stream's IDR. The shaped-link pushes ask for a 1500 kbit/s
      target and a 200 kbit/s minimum; a longer one (TAVO_NUBO_CAP_PHASES
      as well) lifts the cap, lowers it to 150 kbit/s and lifts it again.
      NuboPushShort, run by default, holds the not-found host and the
      5 % loss to the same limits in short runs (its docstring says why
      the others have no short form).
"""
import collections
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
# What the SDK offers for H.264 and for transport-wide sequence numbers.
VIDEO_PT = 100
TRANSPORT_CC_ID = 5
# The user-data UUID the Nubo output puts before every SEI message.
NUBO_SEI_UUID = bytes([0x20, 0x18, 0x01, 0x17, 0x14, 0x30, 0x07, 0x01,
                       0x96, 0x75, 0x19, 0xd4, 0x19, 0x81, 0x03, 0x07])
RESOLUTIONS = {"240p": (240, 320), "360p": (368, 640), "540p": (544, 960),
               "720p": (720, 1280), "1080p": (1088, 1920)}


def whole_video_frames(stats):
    """The most whole frames any SSRC has in a receiver_stats reply."""
    counts = [int(e.split(":")[4]) for e in stats[3:].split(";")
              if e.count(":") == 5] if stats.startswith("OK ") else []
    return max(counts, default=0)


def push_to_standin(push, args, out, setup=(), host="sfu.test", asked=None,
                    until_frames=None, standin_args=(), sfu_params=True,
                    watch=None, link=None):
    """Starts the stand-in's Kolt and receiver roles, gives it the commands
    in `setup`, runs `push` with `args` plus the stand-in's URL (on `host`),
    and leaves what the stand-in received in `out`. The stand-in's replies
    to the commands that are keys of `asked` become its values afterwards.
    With `until_frames` the push is stopped (as Ctrl-C does) once the
    stand-in holds that many whole video frames, and, when an SEI message
    was asked for, a few more past the moment it was sent; the duration in
    `args` is then only the longest wait. Without `sfu_params` the URL
    does not name the stand-in's address, so the host is looked up.
    `watch(command, lines)`, when given, is called every 0.1 s while the
    push runs with a function sending the stand-in a command and the
    lines tavo-push has printed so far; it returns True to stop the push.
    With `link` (a built ShapedLink) the stand-in runs at the far end of
    it and the push reaches it across the tbf.
    Returns (tavo-push's exit status, receiver stats line)."""
    address = link.FAR if link else "127.0.0.1"
    server = subprocess.Popen(
        (link.in_far() if link else []) +
        [sys.executable, os.path.join(HERE, "rtc_standin.py"),
         "--hooks", os.path.join(HERE, "kolt_responder.py"),
         "--host", address,
         "--pcap", os.path.join(out, "server.pcap")] + list(standin_args),
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def command(line):
        server.stdin.write(line + "\n")
        server.stdin.flush()
        return server.stdout.readline().strip()

    try:
        port = int(server.stdout.readline().split()[1].split("=")[1])
        reply = command("receiver on %d %d" % (VIDEO_PT, TRANSPORT_CC_ID))
        if reply != "OK":
            raise RuntimeError("stand-in: " + reply)
        for line in setup:
            reply = command(line)
            if not reply.startswith("OK"):
                raise RuntimeError("stand-in: %s: %s" % (line, reply))
        url = "nubo://%s/live/s1" % host
        if sfu_params:
            url += "@sfu_ip=%s&sfu_port=%d" % (address, port)
        env = dict(os.environ)
        env.setdefault("TAVO_CAMERA", "synthetic")
        with open(os.path.join(out, "tavo-push.log"), "w") as log:
            # Shown as it comes (as the RTMP mode's tee does) and kept.
            run = subprocess.Popen([push, "--url", url] + args, env=env,
                                   stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
            sei_sent = threading.Event()
            lines = []

            status = open(os.path.join(out, "status_times.txt"), "w")

            def copy_output():
                for line in run.stdout:
                    sys.stdout.write(line)
                    sys.stdout.flush()
                    log.write(line)
                    lines.append(line)
                    # The status lines with the time they came (the pcap's
                    # clock), to set the rates beside the capture.
                    if line.startswith("["):
                        status.write("%.3f\t%s" % (time.time(), line))
                    if line.startswith("tavo-push: SEI of "):
                        sei_sent.set()

            reader = threading.Thread(target=copy_output)
            reader.start()
            if until_frames:
                # A loaded machine may start late and encode slowly: the run
                # lasts until the frames are there, not a fixed time.
                wants_sei = "--sei" in args
                frames_at_sei = None
                while run.poll() is None:
                    frames = whole_video_frames(command("receiver_stats"))
                    if wants_sei and frames_at_sei is None and \
                            sei_sent.is_set():
                        frames_at_sei = frames
                    if frames >= until_frames and (
                            not wants_sei or (frames_at_sei is not None and
                                              frames >= frames_at_sei + 6)):
                        run.send_signal(signal.SIGINT)
                        break
                    time.sleep(0.1)
            elif watch:
                while run.poll() is None:
                    if watch(command, list(lines)):
                        run.send_signal(signal.SIGINT)
                        break
                    time.sleep(0.1)
            rc = run.wait(timeout=120)
            reader.join()
            run.stdout.close()
            status.close()
        stats = command("receiver_stats")
        command("receiver_annexb " + os.path.join(out, "video.h264"))
        stamps = command("receiver_stamps")
        with open(os.path.join(out, "stamps.txt"), "w") as f:
            f.write(stamps[3:] if stamps.startswith("OK ") else "")
            f.write("\n")
        trace_ids = command("hook trace_ids")
        with open(os.path.join(out, "trace_ids.txt"), "w") as f:
            f.write(trace_ids[3:] if trace_ids.startswith("OK ") else "")
            f.write("\n")
        for line in asked or {}:
            asked[line] = command(line)
        audio = command("hook pub_audio")
        with open(os.path.join(out, "pub_audio.txt"), "w") as f:
            f.write(audio[3:] if audio.startswith("OK ") else "")
            f.write("\n")
    finally:
        server.stdin.close()
        server.wait(timeout=20)
        server.stdout.close()
    return rc, stats


def inbound_rtp(pcap, with_times=False):
    """(payload type, RTP packet) of every RTP packet in the stand-in's pcap
    (IPv4 link type), in arrival order, with the arrival time in seconds as
    a third item when `with_times`. The stand-in itself sends only RTCP and
    signaling, both left out."""
    with open(pcap, "rb") as f:
        data = f.read()
    packets = []
    pos = 24
    while pos + 16 <= len(data):
        sec, usec, caplen = struct.unpack("<III", data[pos:pos + 12])
        payload = data[pos + 16 + 28:pos + 16 + caplen]
        pos += 16 + caplen
        if len(payload) >= 12 and payload[0] >> 6 == 2 and \
                not 192 <= payload[1] <= 223:
            item = (payload[1] & 0x7F, payload)
            packets.append(item + (sec + usec / 1e6,) if with_times else item)
    return packets


def nal_types(payload):
    """The NAL unit types an H.264 RTP payload carries (STAP-A opened; a
    FU-A gives its unit's type)."""
    kind = payload[0] & 0x1F if payload else 0
    if kind == 24:
        types, pos = [], 1
        while pos + 2 < len(payload):
            types.append(payload[pos + 2] & 0x1F)
            pos += 2 + struct.unpack("!H", payload[pos:pos + 2])[0]
        return types
    if kind == 28 and len(payload) > 1:
        return [payload[1] & 0x1F]
    return [kind]


def rtp_payload(packet):
    head = 12 + 4 * (packet[0] & 0x0F)
    if packet[0] & 0x10:
        head += 4 + 4 * struct.unpack("!H", packet[head + 2:head + 4])[0]
    return packet[head:]


def first_video_units(pcap):
    """[(ssrc, NAL unit types of its first video packet)] of each video
    SSRC in `pcap`, in the order they first arrived."""
    firsts = []
    for pt, p in inbound_rtp(pcap):
        ssrc = struct.unpack("!I", p[8:12])[0]
        if pt != VIDEO_PT or p[0] & 0x20 or ssrc in [s for s, _ in firsts]:
            continue
        firsts.append((ssrc, nal_types(rtp_payload(p))))
    return firsts


def frames_to_key_frame(pcap, record):
    """For each PLI the stand-in sent (its --record file), how many video
    frames first arrived after it up to and including the first one with
    an IDR (None when none came)."""
    plis = []
    with open(record) as f:
        for line in f:
            e = json.loads(line)
            data = bytes.fromhex(e["hex"])
            if e["proto"] == "udp-out" and len(data) >= 12 and \
                    data[1] == 206 and data[0] & 0x1F == 1:
                plis.append(e["t"])
    frames = {}  # (ssrc, RTP time) -> [first arrival, has an IDR]
    for pt, p, t in inbound_rtp(pcap, with_times=True):
        if pt != VIDEO_PT or p[0] & 0x20:
            continue
        key = struct.unpack("!II", p[4:12])[::-1]
        entry = frames.setdefault(key, [t, False])
        entry[1] = entry[1] or 5 in nal_types(rtp_payload(p))
    arrivals = sorted(frames.values())
    counts = []
    for t in plis:
        later = [idr for first, idr in arrivals if first > t]
        counts.append(later.index(True) + 1 if True in later else None)
    return counts


def write_ethernet_pcap(path, payloads, dst_port=5004):
    """A pcap of `payloads` as UDP datagrams over Ethernet, the link type
    every pcap reader takes."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, payload in enumerate(payloads):
            udp = struct.pack("!HHHH", 40000, dst_port, 8 + len(payload), 0)
            ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 28 + len(payload), 0,
                             0, 64, 17, 0, socket.inet_aton("127.0.0.1"),
                             socket.inet_aton("127.0.0.1"))
            frame = b"\0" * 12 + b"\x08\x00" + ip + udp + payload
            f.write(struct.pack("<IIII", i // 1000, i % 1000 * 1000,
                                len(frame), len(frame)) + frame)


def gstreamer_frames(pcap, out):
    """Decodes the H.264 RTP in `pcap` with GStreamer's own depacketizer;
    (pictures decoded, error text or None)."""
    # Padding alone (bandwidth probing) carries no media and may reuse the
    # next media packet's sequence number, which would then be lost here.
    packets = [p for pt, p in inbound_rtp(pcap) if pt == VIDEO_PT and
               not (p[0] & 0x20 and len(rtp_payload(p)) <= p[-1])]
    # In sequence-number order, each once: resends arrive late and twice,
    # and the parser has no jitter buffer to put them back.
    if packets:
        first = struct.unpack("!H", packets[0][2:4])[0]
        by_seq = {}
        for p in packets:
            by_seq.setdefault(struct.unpack("!H", p[2:4])[0], p)
        packets = [by_seq[q] for q in
                   sorted(by_seq, key=lambda q: (q - first) % 65536)]
    # A frame the stop cut short (its marker packet never sent) is left out,
    # as the stand-in leaves it out; GStreamer would decode what came of it.
    while packets and not packets[-1][1] & 0x80:
        packets.pop()
    video = os.path.join(out, "video_rtp.pcap")
    write_ethernet_pcap(video, packets)
    run = subprocess.run(
        ["gst-launch-1.0", "-v", "filesrc", "location=" + video, "!",
         "pcapparse", "!",
         "application/x-rtp,media=video,clock-rate=90000,"
         "encoding-name=H264,payload=%d" % VIDEO_PT, "!",
         "rtph264depay", "!", "h264parse", "!", "avdec_h264", "!",
         "fakesink", "silent=false", "sync=false"],
        capture_output=True, text=True, timeout=120)
    frames = len(re.findall(r"last-message = chain", run.stdout))
    if run.returncode != 0:
        return frames, (run.stderr.strip() or run.stdout.strip()
                        or "failed").splitlines()[-1]
    return frames, None


def adts_header(config, length):
    """The 7-byte ADTS header (no CRC) of a raw AAC frame of `length` bytes
    from an AudioSpecificConfig (object type 1-4, no explicit rate)."""
    object_type = config[0] >> 3
    rate_index = (config[0] & 7) << 1 | config[1] >> 7
    channels = config[1] >> 3 & 15
    full = length + 7
    return bytes([0xFF, 0xF1,
                  (object_type - 1) << 6 | rate_index << 2 | channels >> 2,
                  (channels & 3) << 6 | full >> 11,
                  full >> 3 & 0xFF,
                  (full & 7) << 5 | 0x1F, 0xFC])


def asc_of_codec_config(codec):
    """An AAC LC AudioSpecificConfig for the codec configuration the PUB
    announces (codec byte 1 = AAC, sample rate as 32 bits, channels), or
    b"" when it is not AAC at a rate ADTS can name."""
    rates = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000,
             12000, 11025, 8000, 7350]
    if len(codec) < 6 or codec[0] != 1:
        return b""
    rate = struct.unpack("!I", codec[1:5])[0]
    if rate not in rates:
        return b""
    index, channels = rates.index(rate), codec[5] or 1
    return bytes([2 << 3 | index >> 1, (index & 1) << 7 | channels << 3])


def audio_adts(pcap, announced, path):
    """Writes the audio RTP's payloads in `pcap` to `path` as ADTS, taking
    each payload whole when it already is ADTS and otherwise putting a
    header made from the announced configuration before it; `announced` is
    the stand-in's pub_audio answer (its AudioSpecificConfig, or else its
    codec configuration). Returns an error text or None."""
    tracks = [t.split(":") for t in announced.split(";") if t.count(":") == 3]
    if not tracks:
        return "no audio track announced"
    pt, _, codec, config = tracks[0]
    config = bytes.fromhex(config) or asc_of_codec_config(bytes.fromhex(codec))
    seen, frames = set(), []
    for p_type, packet in inbound_rtp(pcap):
        seq = struct.unpack("!H", packet[2:4])[0]
        if p_type != int(pt) or seq in seen:
            continue
        cc = packet[0] & 0x0F
        head = 12 + 4 * cc
        if packet[0] & 0x10:
            head += 4 + 4 * struct.unpack("!H", packet[head + 2:head + 4])[0]
        end = len(packet) - (packet[-1] if packet[0] & 0x20 else 0)
        if end <= head:
            continue  # a padding-only packet
        seen.add(seq)
        frames.append((seq, packet[head:end]))
    if not frames:
        return "no audio RTP (payload type %s)" % pt
    first = frames[0][0]
    frames.sort(key=lambda f: (f[0] - first + 32768) % 65536)
    with open(path, "wb") as f:
        for _, payload in frames:
            if payload[:2] in (b"\xff\xf1", b"\xff\xf9"):
                f.write(payload)
            elif len(config) >= 2:
                f.write(adts_header(config, len(payload)) + payload)
            else:
                return "raw AAC and no AAC configuration announced"
    return None


def video_seconds(pcap, fps):
    """How long the video in `pcap` lasted as the stand-in received it: by
    arrival times, which do not depend on the sender's RTP timestamps, from
    the first packet to the last whole frame's last, plus one frame at the
    rate asked for. Padding alone is not video."""
    times = [(t, p[1] >> 7) for pt, p, t in inbound_rtp(pcap, with_times=True)
             if pt == VIDEO_PT and not p[0] & 0x20]
    while times and not times[-1][1]:
        times.pop()  # a frame the stop cut short
    return times[-1][0] - times[0][0] + 1.0 / fps if times else 0.0


def video_frame_times(pcap):
    """{ssrc: [(RTP timestamp, first arrival in seconds) of each frame, in
    sequence-number order]} of the video in `pcap`; retransmitted copies
    and padding-only packets are left out."""
    by_ssrc = {}
    for pt, p, t in inbound_rtp(pcap, with_times=True):
        if pt != VIDEO_PT or p[0] & 0x20:
            continue
        seq, ts, ssrc = struct.unpack("!HII", p[2:12])
        by_ssrc.setdefault(ssrc, {}).setdefault(seq, (ts, t))
    frames = {}
    for ssrc, by_seq in by_ssrc.items():
        first = next(iter(by_seq))  # the first to arrive
        times = []
        for seq in sorted(by_seq, key=lambda s: (s - first) % 65536):
            ts, t = by_seq[seq]
            if not times or times[-1][0] != ts:
                times.append((ts, t))
            elif t < times[-1][1]:
                times[-1] = (ts, t)
        frames[ssrc] = times
    return frames


def camera_frame_numbers(annexb, width, height):
    """The synthetic camera's frame number of each picture in `annexb`,
    read from the bar code along its top (32 cells, most significant bit
    first; the preview's mirroring may have turned it right to left, which
    the smaller reading tells)."""
    row = max(2, height // 45) // 4
    run = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", annexb, "-vf",
         "crop=iw:2:0:%d,format=gray" % (row & ~1), "-f", "rawvideo", "-"],
        capture_output=True, timeout=120)
    size = 2 * width
    forward, mirrored = [], []
    for k in range(len(run.stdout) // size):
        line = run.stdout[k * size:k * size + width]
        bits = "".join("1" if line[(2 * b + 1) * width // 64] >= 128 else "0"
                       for b in range(32))
        forward.append(int(bits, 2))
        mirrored.append(int(bits[::-1], 2))
    if not forward:
        return []
    middle = len(forward) // 2
    return forward if sorted(forward)[middle] <= sorted(mirrored)[middle] \
        else mirrored


def check_video_clock(pcap, fps, tolerance, stamps=(), numbers=()):
    """The video's RTP clock: moving forward on every frame (key frames
    included), at 90 kHz against the arrival times (within a factor of 3:
    over a short run the first frames' pacing moves arrivals a lot, while a
    millisecond clock is 90 times off), and at the asked frame rate within
    `tolerance`: the RTP time per camera frame, fitted over the frames the
    stand-in completed (their RTP `stamps`) against the frame `numbers` the
    camera drew into them. Frames the encoder skipped on a loaded machine
    leave gaps in the numbers, not a slower clock. (summary, error text or
    None)."""
    streams = video_frame_times(pcap)
    if not streams:
        return "none", "no video RTP"
    frames = max(streams.values(), key=len)
    steps = [(b[0] - a[0]) % (1 << 32) for a, b in zip(frames, frames[1:])]
    if len(steps) < 2:
        return "%d frames" % len(frames), "too few frames to time"
    back = [i for i, d in enumerate(steps) if d >= 1 << 31]
    if back:
        i = back[0]
        return "not monotonic", "RTP timestamp %d then %d at frame %d" % (
            frames[i][0], frames[i + 1][0], i + 1)
    arrival_span = frames[-1][1] - frames[0][1]
    clock = sum(steps) / arrival_span if arrival_span > 0 else 0.0
    sent_rate = 90000.0 * len(steps) / sum(steps)
    summary = "%.0f Hz over %.2f s of arrivals, median step %d, %.2f fps " \
        "sent over %d frames" % (clock, arrival_span,
                                 sorted(steps)[len(steps) // 2], sent_rate,
                                 len(frames))
    if not 30000 <= clock <= 270000:
        return summary, "a %.0f Hz clock, not 90 kHz" % clock
    if len(stamps) != len(numbers):
        return summary, "%d pictures decoded, %d frame stamps" % (
            len(numbers), len(stamps))
    pairs = [(n, t) for n, t in zip(numbers, stamps) if t is not None]
    if len(pairs) < 3 or pairs[-1][0] <= pairs[0][0]:
        return summary, "too few numbered frames to time"
    if any(b[0] <= a[0] for a, b in zip(pairs, pairs[1:])):
        # The first pair out of order with the RTP times of its frames: the
        # same time says the receiver completed one frame twice, another
        # that the sender sent the picture in two frames.
        k = next(i for i, (a, b) in enumerate(zip(pairs, pairs[1:]))
                 if b[0] <= a[0])
        return summary, "camera frame numbers out of order: %s; frame %d " \
            "is picture %d at RTP time %d, frame %d picture %d at %d" % (
                [n for n, _ in pairs][:20], k, pairs[k][0], pairs[k][1],
                k + 1, pairs[k + 1][0], pairs[k + 1][1])
    # Unwrapped RTP time against the frame number; the median of the
    # slopes between every two frames, as a picture the capture thread
    # delivered late (at the start, or while the push stops) carries a
    # late stamp that would tilt a least-squares line.
    xs = [n for n, _ in pairs]
    ys = [0]
    for (_, a), (_, b) in zip(pairs, pairs[1:]):
        ys.append(ys[-1] + (b - a) % (1 << 32))
    slopes = sorted((ys[j] - ys[i]) / (xs[j] - xs[i])
                    for i in range(len(xs)) for j in range(i + 1, len(xs)))
    slope = slopes[len(slopes) // 2]
    rate = 90000.0 / slope if slope > 0 else 0.0
    skipped = xs[-1] - xs[0] + 1 - len(xs)
    summary += "; %.2f fps by RTP time per camera frame over %d frames " \
        "(%d camera frames not sent)" % (rate, len(xs), skipped)
    if abs(rate - fps) > tolerance * fps:
        return summary, "%.2f fps by RTP time, asked %g" % (rate, fps)
    return summary, None


def pcap_udp_payloads(pcap):
    """(arrival time in seconds, UDP payload, UDP destination port) of every
    packet in the stand-in's pcap (IPv4 link type), both ways."""
    with open(pcap, "rb") as f:
        data = f.read()
    out, pos = [], 24
    while pos + 16 <= len(data):
        sec, usec, caplen = struct.unpack("<III", data[pos:pos + 12])
        port = struct.unpack("!H", data[pos + 16 + 22:pos + 16 + 24])[0]
        out.append((sec + usec / 1e6, data[pos + 16 + 28:pos + 16 + caplen],
                    port))
        pos += 16 + caplen
    return out


def rtcp_byes(pcap):
    """The SSRCs of every RTCP BYE the push sent (compound packets walked),
    and the time of the last RTP packet before the first BYE (or None)."""
    byes, last_rtp, first_bye = [], None, None
    for t, p, _ in pcap_udp_payloads(pcap):
        if len(p) < 8 or p[0] >> 6 != 2:
            continue
        if not 192 <= p[1] <= 223:
            if first_bye is None:
                last_rtp = t
            continue
        pos = 0
        while pos + 4 <= len(p) and p[pos] >> 6 == 2:
            length = (struct.unpack("!H", p[pos + 2:pos + 4])[0] + 1) * 4
            if p[pos + 1] == 203:
                count = p[pos] & 0x1F
                byes += [struct.unpack("!I", p[pos + 4 + 4 * i:
                                               pos + 8 + 4 * i])[0]
                         for i in range(count)
                         if pos + 8 + 4 * i <= len(p)]
                if first_bye is None:
                    first_bye = t
            pos += length
    return byes, last_rtp


def bye_after_disconnect(pcap):
    """Whether the push sent an RTCP BYE after its first signaling DISC
    (the goodbye a closing transport sends last)."""
    to_server = {port for _, p, port in pcap_udp_payloads(pcap)
                 if len(p) >= 12 and p[0] >> 6 == 2 and
                 not 192 <= p[1] <= 223}
    disconnected = False
    for _, p, port in pcap_udp_payloads(pcap):
        pos = 0
        while port in to_server and pos + 4 <= len(p) and \
                p[pos] >> 6 == 2 and 192 <= p[pos + 1] <= 223:
            if p[pos + 1] == 203 and disconnected:
                return True
            if p[pos + 1] == 204 and p[pos + 8:pos + 12] == b"DISC":
                disconnected = True
            pos += (struct.unpack("!H", p[pos + 2:pos + 4])[0] + 1) * 4
    return False


def tshark_problems(pcap):
    """tshark's errors on the capture (malformed packets, names it cannot
    read), read as RTP and RTCP with the SDK's payload types (tshark would
    take 99 for redundant audio and 100 for telephone events), and the
    RTCP APP names it read; (list of texts, {name: count})."""
    prefs = ["-o", "rtp.heuristic_rtp:TRUE", "-o", "rtcp.heuristic_rtcp:TRUE",
             "-d", "rtp.pt==99,data", "-d", "rtp.pt==%d,h264" % VIDEO_PT]
    run = subprocess.run(["tshark", "-r", pcap] + prefs +
                         ["-q", "-z", "expert,note"],
                         capture_output=True, text=True, timeout=120)
    if run.returncode != 0:
        return ["tshark: " + (run.stderr.strip() or "failed")], {}
    found = [line.strip() for line in run.stdout.splitlines()
             if re.search(r"Malformed|not a string|Application name", line)]
    names = subprocess.run(["tshark", "-r", pcap] + prefs +
                           ["-Y", "rtcp.app.name", "-T", "fields",
                            "-e", "rtcp.app.name"],
                           capture_output=True, text=True, timeout=120)
    counts = collections.Counter(n.strip() for line in names.stdout.split("\n")
                                 for n in line.split(",") if n.strip())
    return found, dict(counts)


def upload_against_capture(pcap, status_times):
    """The "up" rate the status lines reported against the bytes the push
    sent to the stand-in (RTP, RTCP and signaling, as its transport counts
    them) in the capture over the same seconds: (reported kbit/s, captured
    kbit/s), both averaged over the status lines after the first two (the
    rates need a second to fill) and the seconds they cover."""
    with open(status_times) as f:
        rows = [(float(t), int(m.group(1))) for t, line in
                (l.split("\t", 1) for l in f if "\t" in l)
                for m in [re.search(r" up= *([0-9]+) kbps", line)] if m]
    rows = rows[2:]
    if len(rows) < 2:
        return None, None
    start, end = rows[0][0] - 1.0, rows[-1][0]
    packets = pcap_udp_payloads(pcap)
    inbound = packets[0][2] if packets else 0  # the stand-in's port
    size = sum(len(p) for t, p, port in packets
               if start < t <= end and port == inbound)
    reported = sum(kbps for _, kbps in rows) / len(rows)
    return reported, size * 8 / 1000.0 / (end - start)


def received_kbps(pcap, last_seconds):
    """kbit/s of RTP (UDP payload) the stand-in received over the last
    `last_seconds` of its pcap."""
    packets = inbound_rtp(pcap, with_times=True)
    if not packets:
        return 0.0
    end = packets[-1][2]
    size = sum(len(p) for _, p, t in packets if t >= end - last_seconds)
    return size * 8 / 1000.0 / last_seconds


def check_audio(aac, video_s):
    """ffprobe's name for the ADTS file `aac` ("aac (LC)"), a strict
    decode, and its length against the video's; (summary, error text or
    None)."""
    probe = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "a:0",
         "-show_entries", "stream=codec_name,profile,sample_rate,"
         "nb_read_frames", "-of", "default=nw=1", aac],
        capture_output=True, text=True, timeout=60)
    fields = dict(l.split("=", 1) for l in probe.stdout.split() if "=" in l)
    if "codec_name" not in fields:
        return "unreadable", "ffprobe: %s" % (
            probe.stderr.strip().splitlines() or ["no stream"])[-1]
    name = "%s (%s)" % (fields["codec_name"], fields.get("profile", "?"))
    if name != "aac (LC)":
        return name, "ffprobe says %s, not aac (LC)" % name
    strict = subprocess.run(
        ["ffmpeg", "-v", "error", "-xerror", "-i", aac, "-f", "null", "-"],
        capture_output=True, text=True, timeout=60)
    if strict.returncode != 0:
        return "errors", "ffmpeg -xerror: %s" % (
            strict.stderr.strip().splitlines() or ["failed"])[0]
    rate = int(fields.get("sample_rate") or 0)
    frames = int(fields.get("nb_read_frames") or 0)
    seconds = frames * 1024.0 / rate if rate else 0.0
    summary = "%s, %d Hz, %.2f s against the video's %.2f s" % (
        name, rate, seconds, video_s)
    if abs(seconds - video_s) > 0.2:
        return summary, "%.2f s of audio, %.2f s of video" % (seconds,
                                                               video_s)
    return summary, None


def verdict(argv, link=None):
    """push_check.sh's nubo mode (across `link` when given); the exit
    status."""
    push = os.environ.get("TAVO_PUSH", "build/run/tools/tavo-push")
    seconds = float(os.environ.get("PUSH_SECONDS", "15"))
    fps_tolerance = float(os.environ.get("PUSH_FPS_TOLERANCE", "0.05"))
    out = os.environ.get("PUSH_OUT") or tempfile.mkdtemp(prefix="nubo_push_")
    os.makedirs(out, exist_ok=True)
    width, height, fps, verbose = 544, 960, 20.0, False
    for i, a in enumerate(argv):
        value = argv[i + 1] if i + 1 < len(argv) else ""
        if a == "--duration":
            seconds = float(value)
        elif a == "--fps":
            fps = float(value)
        elif a == "--resolution":
            width, height = RESOLUTIONS.get(value, (544, 960))
        elif a == "--verbose":
            verbose = True
    if "--duration" not in argv:
        argv = ["--duration", "%d" % seconds] + argv

    problems = []
    # NUBO_RECEIVER_LOSS: the share of video RTP the stand-in loses.
    loss = float(os.environ.get("NUBO_RECEIVER_LOSS", "0"))
    # NUBO_UNTIL_FRAMES: the push runs until the stand-in holds that many
    # whole frames (the duration is then the longest wait).
    until_frames = int(os.environ.get("NUBO_UNTIL_FRAMES", "0") or 0)
    asked = {"receiver_lost": None}
    rc, stats = push_to_standin(
        push, argv, out, asked=asked, until_frames=until_frames,
        setup=["receiver_loss %g 7" % loss] if loss > 0 else [], link=link)
    if rc != 0:
        problems.append("tavo-push exited with %s" % rc)
    with open(os.path.join(out, "tavo-push.log"), errors="replace") as f:
        log = f.read().splitlines()
    if not verbose:
        own = re.compile(r"^(tavo-push: |\[ *[0-9]+s\] )")
        foreign = [l for l in log if l.strip() and not own.match(l)]
        if foreign:
            problems.append("tavo-push printed %d lines not its own "
                            "(first: %s)" % (len(foreign), foreign[0][:100]))
    # The pusher's low-performance warning: it lowered the frame rate.
    slow = next((l.split(": ", 1)[1] for l in log
                 if l.startswith("tavo-push: warning 0x30020303")), "")
    annexb = os.path.join(out, "video.h264")
    rows = []
    if not os.path.exists(annexb) or os.path.getsize(annexb) == 0:
        problems.append("no video received")
    else:
        strict = subprocess.run(
            ["ffmpeg", "-v", "error", "-xerror", "-i", annexb,
             "-f", "null", "-"], capture_output=True, text=True, timeout=120)
        if strict.returncode != 0:
            problems.append("ffmpeg -xerror: %s" % (
                strict.stderr.strip().splitlines() or ["failed"])[0])
        probe = subprocess.run(
            ["ffprobe", "-v", "error", "-select_streams", "v:0",
             "-show_entries", "frame=pict_type,width,height",
             "-of", "csv=p=0", annexb],
            capture_output=True, text=True, timeout=120)
        rows = [r.split(",") for r in probe.stdout.split()]
        if rows and rows[0][2:3] != ["I"]:
            problems.append("first frame %s, not I" % rows[0][2:3])
        odd = [r for r in rows if r[:2] != [str(width), str(height)]]
        if odd:
            problems.append("%d pictures not %dx%d (first: %s)" %
                            (len(odd), width, height, "x".join(odd[0][:2])))
    # The push starts a second or two into the run and the receiver drops
    # what it cannot complete: the count is judged loosely, at least 10;
    # a run that waited for its frames must have them all.
    least = until_frames or max(10, int((1 - fps_tolerance) * fps *
                                        (seconds - 3)))
    if len(rows) < least:
        problems.append("%d frames decoded, fewer than %d" % (len(rows),
                                                              least))
    pcap = os.path.join(out, "server.pcap")
    gst_frames = None
    if shutil.which("gst-launch-1.0") and os.path.exists(pcap):
        gst_frames, error = gstreamer_frames(pcap, out)
        if error:
            problems.append("GStreamer: %s" % error)
        elif gst_frames != len(rows):
            problems.append("GStreamer decoded %d frames, ffmpeg %d" %
                            (gst_frames, len(rows)))
    clock_line = "none"
    if os.path.exists(pcap):
        with open(os.path.join(out, "stamps.txt")) as f:
            stamps = [int(t) if t != "None" else None
                      for t in f.read().split(",") if t.strip()]
        numbers = camera_frame_numbers(annexb, width, height) \
            if os.path.exists(annexb) else []
        clock_line, error = check_video_clock(pcap, fps, fps_tolerance,
                                              stamps, numbers)
        if error and slow and "fps by RTP time" in error:
            # The pusher cut the capture rate, as it does when it cannot
            # keep up, and said so: the asked rate no longer holds.
            clock_line += "; not judged: " + slow
        elif error:
            problems.append("video clock: " + error)
    audio_line = "none"
    if os.path.exists(pcap):
        with open(os.path.join(out, "pub_audio.txt")) as f:
            announced = f.read().strip()
        aac = os.path.join(out, "audio.aac")
        error = audio_adts(pcap, announced, aac)
        if error:
            problems.append("audio: " + error)
        else:
            # The frame rate sent, by RTP time.
            streams = video_frame_times(pcap)
            times = max(streams.values(), key=len) if streams else []
            span = sum((b[0] - a[0]) % (1 << 32)
                       for a, b in zip(times, times[1:])) / 90000.0
            sent_fps = (len(times) - 1) / span if span > 0 else 0.0
            behind = slow or ("the encoder sent %.1f fps" % sent_fps
                              if sent_fps < (1 - fps_tolerance) * fps
                              else "")
            audio_line, error = check_audio(aac, video_seconds(pcap, fps))
            if error and behind and "s of audio" in error:
                # An encoder that cannot keep up still holds the last
                # frames when the push stops; the audio does not wait.
                audio_line += "; length not judged: " + behind
            elif error:
                problems.append("audio: " + error)
    print("recording: %s (%d bytes)" % (
        annexb, os.path.getsize(annexb) if os.path.exists(annexb) else 0))
    print("picture:   %s" % ("x".join(rows[0][:2]) if rows else "none"))
    print("frames:    %d decoded (at least %d)" % (len(rows), least))
    print("gstreamer: %s" % ("%d decoded from the pcap" % gst_frames
                             if gst_frames is not None else "not run"))
    print("rtp clock: %s" % clock_line)
    print("audio:     %s" % audio_line)
    print("receiver:  %s" % stats)
    if loss > 0:
        print("lost:      %s video RTP packets (rate %g)" % (
            asked["receiver_lost"][3:], loss))
    print("decode:    %s" % ("clean" if not any(
        p.startswith("ffmpeg") for p in problems) else "errors"))
    if problems:
        print("verdict:   FAIL: " + "; ".join(problems))
        return 1
    print("verdict:   OK")
    return 0


class ShapedLink:
    """A real bottleneck between two network namespaces, made from inside
    a private one (the near namespace, where the push runs):

      near namespace                      far namespace (`unshare -n`)
      10.55.0.1 shp0 --[tbf rate R]-->  shp1 10.55.0.2  (the stand-in)

    Only the near end is shaped, so the receiver's feedback and PLIs come
    back at once instead of queueing behind the media in the same bucket.
    The kernel here has no netem: delay or loss, where a run wants them,
    come from lossy_relay.py in the far namespace."""
    NEAR, FAR, DEVICE = "10.55.0.1", "10.55.0.2", "shp0"

    def __init__(self):
        self.holder = None

    def build(self, rate_bps, burst=3000, latency_ms=100):
        """Makes the far namespace, the veth pair and the tbf; None, or
        the step that failed and what it printed."""
        # The far namespace lives as long as the sleep in it.
        self.holder = subprocess.Popen(["unshare", "-n", "sleep", "86400"],
                                       stdin=subprocess.DEVNULL)
        own = os.readlink("/proc/self/ns/net")
        for _ in range(200):
            if self.holder.poll() is not None:
                return "unshare -n ended at once (no right to make one?)"
            try:
                if os.readlink(self.ns_path()) != own:
                    break
            except OSError:
                pass
            time.sleep(0.01)
        else:
            return "the far namespace did not appear"
        far = self.in_far()
        steps = [
            ["ip", "link", "set", "lo", "up"],
            ["ip", "link", "add", self.DEVICE, "type", "veth", "peer", "name",
             "shp1"],
            ["ip", "link", "set", "shp1", "netns", str(self.holder.pid)],
            ["ip", "addr", "add", self.NEAR + "/24", "dev", self.DEVICE],
            ["ip", "link", "set", self.DEVICE, "up"],
            far + ["ip", "link", "set", "lo", "up"],
            far + ["ip", "addr", "add", self.FAR + "/24", "dev", "shp1"],
            far + ["ip", "link", "set", "shp1", "up"],
            # The tbf then counts wire packets, not offloaded segments.
            ["ip", "link", "set", "dev", self.DEVICE, "gso_max_size", "1500",
             "gso_max_segs", "1"],
            ["tc", "qdisc", "add", "dev", self.DEVICE, "root", "tbf", "rate",
             "%dbit" % rate_bps, "burst", str(burst), "latency",
             "%dms" % latency_ms]]
        for step in steps:
            run = subprocess.run(step, capture_output=True, text=True)
            if run.returncode != 0:
                return "%s failed: %s" % (" ".join(step),
                                          (run.stdout + run.stderr).strip())
        return None

    def ns_path(self):
        return "/proc/%d/ns/net" % self.holder.pid

    def in_far(self):
        """The prefix that runs a command in the far namespace."""
        return ["nsenter", "--net=" + self.ns_path()]

    def qdisc(self):
        """`tc -s qdisc` of the tbf."""
        return subprocess.run(["tc", "-s", "qdisc", "show", "dev",
                               self.DEVICE], capture_output=True,
                              text=True).stdout

    def close(self):
        subprocess.run(["ip", "link", "del", self.DEVICE],
                       capture_output=True)
        if self.holder:
            self.holder.kill()
            self.holder.wait()


def over_link(argv):
    """NuboPushSoak's shaped-link rows, in the near namespace of a
    ShapedLink at 600 kbit/s that this makes; the exit status (3: no link).
      probe                  only makes the link
      verdict SETTLE         push_check's nubo mode (environment as
                             --verdict's) across the link; the tbf's
                             counters go to PUSH_OUT/tc_mid.txt after SETTLE
                             seconds and are printed at the end
      record WORK SECONDS    a verbose push; the SDK's log, the stand-in's
                             pcap and its record of what it sent in WORK
      phases WORK            a verbose push through the cap's changes in
                             CAP_PHASES; the SDK's log in WORK, and when
                             each change was made in WORK/phases.json
    Every push asks for SHAPED_BITRATES."""
    link = ShapedLink()
    try:
        error = link.build(600000)
        if error:
            print("no shaped link: " + error)
            return 3
        if argv[0] == "verdict":
            path = os.path.join(os.environ["PUSH_OUT"], "tc_mid.txt")

            def middle():
                with open(path, "w") as f:
                    f.write(link.qdisc())

            timer = threading.Timer(float(argv[1]), middle)
            timer.start()
            code = verdict(list(SHAPED_BITRATES), link=link)
            timer.join()
            print(link.qdisc())
            return code
        if argv[0] == "record":
            code, _ = push_to_standin(
                os.environ["TAVO_PUSH"],
                ["--duration", argv[2], "--verbose"] + SHAPED_BITRATES,
                argv[1], standin_args=["--record", os.path.join(
                    argv[1], "record.jsonl")], link=link)
            return code
        if argv[0] == "phases":
            return cap_phases(link, argv[1])
        return 0
    finally:
        link.close()


# The video bitrates of the shaped-link pushes: a target well above the
# cap, so that the cap and not the target limits the push.
SHAPED_BITRATES = ["--bitrate", "1500", "--min-bitrate", "200"]
# The long run's cap, from the push's start: (second, tbf rate in bit/s or
# None for no cap). The push stops at the last entry.
CAP_PHASES = [(0, 600000), (30, None), (60, 150000), (90, None), (120, None)]


def cap_phases(link, work):
    """Pushes across `link` (built at the first phase's rate) while the
    tbf on it changes as CAP_PHASES says; the exit status."""
    changes = []
    started = [None]

    def watch(command, lines):
        if started[0] is None:
            if "tavo-push: push started\n" not in lines:
                return False
            started[0] = time.time()
            changes.append((0, started[0], CAP_PHASES[0][1]))
        elapsed = time.time() - started[0]
        done = len(changes)
        if done >= len(CAP_PHASES) or elapsed < CAP_PHASES[done][0]:
            return False
        if done == len(CAP_PHASES) - 1:
            changes.append((CAP_PHASES[done][0], time.time(), None))
            return True
        rate = CAP_PHASES[done][1]
        if rate is None:
            step = ["tc", "qdisc", "del", "dev", link.DEVICE, "root"]
        else:
            step = ["tc", "qdisc", "replace", "dev", link.DEVICE, "root",
                    "tbf", "rate", "%dbit" % rate, "burst", "3000",
                    "latency", "100ms"]
        subprocess.run(step, check=True, capture_output=True)
        changes.append((CAP_PHASES[done][0], time.time(), rate))
        return False

    code, _ = push_to_standin(
        os.environ["TAVO_PUSH"],
        ["--duration", str(CAP_PHASES[-1][0] + 60), "--verbose"] +
        SHAPED_BITRATES, work, watch=watch, link=link)
    with open(os.path.join(work, "phases.json"), "w") as f:
        json.dump(changes, f)
    return code


def need_shaped_link(test):
    """Skips `test` (fails it in CI) when the link cannot be made here."""
    for tool in ("unshare", "nsenter", "tc", "ip"):
        need(tool)
    probe = subprocess.run(
        ["unshare", "-n", sys.executable, os.path.abspath(__file__),
         "--link", "probe"], capture_output=True, text=True, timeout=60)
    if probe.returncode != 0:
        why = (probe.stdout + probe.stderr).strip()
        if os.environ.get("CI"):
            test.fail(why)
        test.skipTest(why)


def link_run(argv, env=None):
    """`over_link(argv)` in a private network namespace of its own."""
    return subprocess.run(
        ["unshare", "-n", sys.executable, os.path.abspath(__file__),
         "--link"] + argv, env=env, capture_output=True, text=True,
        timeout=240)


def start_nginx(out):
    """nginx with the rtmp module on a free loopback port, recording all of
    application "live" to out/rec; (process, port)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    os.makedirs(os.path.join(out, "rec"), exist_ok=True)
    conf = os.path.join(out, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""daemon off;
master_process off;
worker_processes 1;
error_log %(out)s/error.log info;
pid %(out)s/nginx.pid;
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
events { worker_connections 64; }
rtmp {
  server {
    listen 127.0.0.1:%(port)d;
    application live {
      live on;
      record all;
      record_path %(out)s/rec;
    }
  }
}
""" % {"out": out, "port": port})
    nginx = subprocess.Popen(
        ["nginx", "-p", out + "/", "-c", conf, "-e",
         os.path.join(out, "error.log")],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(50):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            break
        except OSError:
            time.sleep(0.1)
    return nginx, port


def stop_process(process):
    process.terminate()
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def fallback_run(push, out, seconds, refusal="hook code pub 611",
                 unresolved=False):
    """The stand-in refuses the publish with Kolt code 611, which the engine
    maps to -8 (the WebSocket degrade off), or as `refusal` says: the output
    reports 0x3002090a without reconnecting, and the public pusher pushes
    the same address as "rtmp://" to an nginx on the URL's host. Returns a
    list of problems.
    With `unresolved` (inside a private network namespace whose resolver is
    the stand-in's) the URL names no server address and its host is not
    found the first time it is looked up: the engine's lookup fails (-6,
    the same 0x3002090a) before any signaling, and the RTMP push, looking
    the host up again, finds nginx."""
    nginx, port = start_nginx(out)
    asked = {"hook seen pub": None, "receiver_stats": None, "dns_log": None}
    try:
        if unresolved:
            rc, _ = push_to_standin(
                push, ["--duration", "%d" % seconds], out,
                setup=["dns_add sfu.test 127.0.0.1",
                       "dns_nx_first sfu.test 1"],
                host="sfu.test:%d" % port, asked=asked,
                standin_args=["--dns"], sfu_params=False)
        else:
            rc, _ = push_to_standin(
                push, ["--duration", "%d" % seconds], out,
                setup=[refusal], host="127.0.0.1:%d" % port, asked=asked)
    finally:
        stop_process(nginx)
    problems = []
    if rc != 0:
        problems.append("tavo-push exited with %s" % rc)
    if unresolved:
        lookups = [q for q in (asked["dns_log"] or "")[3:].split(";")
                   if q == "sfu.test/1"]
        if len(lookups) < 2:
            problems.append("sfu.test looked up %d times (the engine's, "
                            "then the RTMP push's): %s" %
                            (len(lookups), asked["dns_log"]))
        if asked["hook seen pub"] != "OK 0":
            problems.append("a publish reached the stand-in: %s" %
                            asked["hook seen pub"])
    elif not re.match(r"OK [1-9]", asked["hook seen pub"] or ""):
        problems.append("no publish reached the stand-in: %s" %
                        asked["hook seen pub"])
    # The fallback is told with the nubo push's cause, and publishes the
    # stream under its own name: the server parameters after '@' are the
    # nubo transport's alone.
    with open(os.path.join(out, "tavo-push.log")) as f:
        printed = f.read()
    if not re.search(r"warning 0x3002090a: the nubo push failed: .+; "
                     r"falling back to RTMP at rtmp://", printed):
        problems.append("the fallback was not told with its cause")
    rec = os.path.join(out, "rec")
    flvs = [os.path.join(rec, f) for f in sorted(os.listdir(rec))
            if f.endswith(".flv") and os.path.getsize(os.path.join(rec, f))]
    if not flvs:
        return problems + ["nginx recorded nothing"]
    names = sorted(set(re.sub(r"(-\d+)?\.flv$", "", os.path.basename(f))
                       for f in flvs))
    if names != ["s1"]:
        problems.append("the fallback published as %s, not s1" % names)
    probe = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-show_entries",
         "stream=codec_type,codec_name,width,height,nb_read_frames",
         "-of", "compact=p=0:nk=1", flvs[-1]],
        capture_output=True, text=True, timeout=60)
    streams = probe.stdout.split()
    video = [l for l in streams if l.startswith("h264|video|")]
    if not video:
        problems.append("no H.264 video in the recording: %s" % streams)
    if not any(l.startswith("aac|audio") for l in streams):
        problems.append("no AAC audio in the recording: %s" % streams)
    strict = subprocess.run(
        ["ffmpeg", "-v", "error", "-xerror", "-i", flvs[-1], "-f", "null",
         "-"], capture_output=True, text=True, timeout=60)
    if strict.returncode != 0:
        problems.append("ffmpeg -xerror: %s" % (
            strict.stderr.strip().splitlines() or ["failed"])[0])
    print("fallback:  %s; stand-in %s; %s" % (
        os.path.basename(flvs[-1]), asked["hook seen pub"], "; ".join(streams)))
    return problems


def need(tool):
    if shutil.which(tool) or os.path.exists(tool):
        return
    if os.environ.get("CI"):
        raise AssertionError("%s is missing" % tool)
    raise unittest.SkipTest("%s is missing" % tool)


def need_push(*tools, rtmp=False):
    """The tavo-push to run (TAVO_PUSH, else the one on PATH), once it and
    `tools` are here; with `rtmp`, nginx's RTMP module too."""
    push = os.environ.get("TAVO_PUSH", "")
    need(push or "tavo-push")
    for tool in tools:
        need(tool)
    if rtmp:
        need("/usr/lib/nginx/modules/ngx_rtmp_module.so")
    return push


def need_gst(element):
    if subprocess.run(["gst-inspect-1.0", element],
                      capture_output=True).returncode == 0:
        return
    if os.environ.get("CI"):
        raise AssertionError("GStreamer element %s is missing" % element)
    raise unittest.SkipTest("GStreamer element %s is missing" % element)


def sei_payloads(annexb):
    """The user-data-unregistered SEI payloads ffmpeg's trace_headers shows
    in `annexb`: one bytes object (UUID first) per SEI message."""
    trace = subprocess.run(
        ["ffmpeg", "-v", "trace", "-i", annexb, "-c", "copy",
         "-bsf:v", "trace_headers", "-f", "null", "-"],
        capture_output=True, text=True, timeout=120)
    found, current = [], None
    for line in trace.stderr.splitlines():
        m = re.search(r"(uuid_iso_iec_11578|user_data_payload_byte)"
                      r"\[(\d+)\]\s+[01]+ = +(\d+)\s*$", line)
        if m:
            name, index, value = m.group(1), int(m.group(2)), int(m.group(3))
            if name.startswith("uuid") and index == 0:
                current = bytearray()
                found.append(current)
            if current is not None:
                current.append(value)
    return [bytes(p) for p in found]


class NuboPushEndToEnd(unittest.TestCase):
    def test_push_check_nubo_mode_with_sei_and_trace_id(self):
        push = need_push("ffmpeg", "ffprobe", "espeak-ng", "gst-launch-1.0")
        for element in ("pcapparse", "rtph264depay", "h264parse",
                        "avdec_h264"):
            need_gst(element)
        # The push lasts until the stand-in holds this many whole frames
        # (and the SEI frames): a loaded machine takes longer, not fewer.
        frames = os.environ.get("TAVO_NUBO_PUSH_FRAMES", "100")
        work = tempfile.mkdtemp(prefix="nubo_push_")
        # 100 bytes with a start code inside: the output's emulation
        # prevention must keep it one NAL unit, and the depacketized
        # stream must give the bytes back exactly.
        sei = bytes([0x00, 0x00, 0x01]) + bytes(range(3, 100))
        env = dict(os.environ, TAVO_PUSH=push, PUSH_SERVER="nubo",
                   PUSH_SECONDS="60", NUBO_UNTIL_FRAMES=frames,
                   PUSH_OUT=work, PUSH_FPS_TOLERANCE="0.5")
        run = subprocess.run(
            ["bash", os.path.join(ROOT, "scripts", "push_check.sh"),
             "--sei", sei.hex(), "--sei-repeat", "3"],
            env=env, capture_output=True, text=True, timeout=180)
        self.assertEqual(0, run.returncode, run.stdout + run.stderr)
        self.assertIn("verdict:   OK", run.stdout)
        # Both depacketizers saw the same pictures, and the audio counted.
        self.assertRegex(run.stdout, r"gstreamer: [1-9][0-9]* decoded")
        self.assertIn("audio:     aac (LC), ", run.stdout)
        # The video RTP clock was judged (90 kHz, forward across IDRs).
        self.assertRegex(run.stdout, r"rtp clock: [0-9]+ Hz over ")
        with open(os.path.join(work, "tavo-push.log")) as f:
            log = f.read()
        # The delegate calls of 0xf0030901 and 0xf0030902, in that order.
        self.assertRegex(log, r"push started(.|\n)*push stopped")
        self.assertIn("tavo-push: SEI of 100 bytes: 0\n", log)
        # The trace id is the one the stand-in's PUB answer gave.
        with open(os.path.join(work, "trace_ids.txt")) as f:
            given = [t for t in f.read().strip().split(",") if t]
        self.assertEqual(1, len(given), given)
        self.assertIn("tavo-push: trace id %s\n" % given[0], log)
        # The encoder may add SEI of its own (under another UUID).
        payloads = [p for p in sei_payloads(os.path.join(work, "video.h264"))
                    if p.startswith(NUBO_SEI_UUID)]
        self.assertEqual([NUBO_SEI_UUID + sei] * 3, payloads)
        pcap = os.path.join(work, "server.pcap")
        # Stopped by SIGINT: each stream (the video's and the audio's SSRC)
        # says BYE before the transport closes, also when the transport's
        # thread has not sent it by the time the stop closes it.
        byes, _ = rtcp_byes(pcap)
        ssrcs = {struct.unpack("!I", p[8:12])[0] for _, p in inbound_rtp(pcap)
                 if not (p[0] & 0x20 and len(rtp_payload(p)) <= p[-1])}
        bye_text = "BYE for %s, RTP from %s" % (sorted(byes), sorted(ssrcs))
        print("stop: %s%s" % (bye_text, "" if ssrcs <= set(byes)
                                   else " (a BYE is missing)"))
        self.assertTrue(ssrcs <= set(byes), bye_text)
        self.assertFalse(bye_after_disconnect(pcap), bye_text)
        # The status's upload rate is what left, as the capture has it.
        reported, captured = upload_against_capture(
            pcap, os.path.join(work, "status_times.txt"))
        print("upload: reported %s kbit/s, captured %s kbit/s" % (
            reported, captured))
        self.assertIsNotNone(reported, "too few status lines")
        self.assertLessEqual(abs(reported - captured), 0.1 * captured)
        # tshark reads every packet, our RTCP APP names included.
        need("tshark")
        problems, names = tshark_problems(pcap)
        self.assertEqual([], problems)
        self.assertIn("PUB", names)
        shutil.rmtree(work)


def soak_only(seconds):
    if not os.environ.get("TAVO_SOAK"):
        raise unittest.SkipTest("opt-in (TAVO_SOAK=1, scripts/soak.sh): "
                                "about %d s" % seconds)


class NuboPushFallback(unittest.TestCase):
    def test_refused_publish_falls_back_to_rtmp(self):
        push = need_push("ffmpeg", "ffprobe", "nginx", rtmp=True)
        work = tempfile.mkdtemp(prefix="nubo_fallback_")
        # The refusal comes at once; the RTMP push has the rest.
        seconds = int(os.environ.get("TAVO_NUBO_FALLBACK_SECONDS", "5"))
        self.assertEqual([], fallback_run(push, work, seconds))
        with open(os.path.join(work, "tavo-push.log")) as f:
            log = f.read()
        # One start only: the one over RTMP.
        self.assertEqual(1, log.count("tavo-push: push started"), log)
        shutil.rmtree(work)


class NuboPushShort(unittest.TestCase):
    """The short forms of NuboPushSoak's runs that CI can afford, under
    the same limits. The others cannot be short: the unanswered publish
    waits for the engine's 30 s response time-out, the silent stand-in for
    the 10 s heartbeat time-out and a reconnect, and the shaped-link runs
    hold limits of 15 s (the estimate's fall, the bucket's settling) and
    the cap's 30 s phases."""

    def test_unresolvable_host_falls_back_to_rtmp(self):
        # The RTMP push as long as the refused publish's (NuboPushFallback):
        # on a loaded machine under the sanitizers 2 s can record nothing.
        unresolved_fallback(self, "5")

    def test_address_where_nothing_listens_is_named_at_once(self):
        # Nothing listens on either port: the media address answers "port
        # unreachable", so the push falls back at once (not after the 30 s
        # publish time-out), and the fallback's refusal names both causes.
        push = need_push()
        ports = []
        for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
            s = socket.socket(socket.AF_INET, kind)
            s.bind(("127.0.0.1", 0))
            ports.append(s.getsockname()[1])
            s.close()
        udp, tcp = ports
        url = "nubo://127.0.0.1:%d/live/s@sfu_ip=127.0.0.1&sfu_port=%d" % (
            tcp, udp)
        env = dict(os.environ)
        env.setdefault("TAVO_CAMERA", "synthetic")
        start = time.monotonic()
        run = subprocess.run([push, "--url", url, "--duration", "25"],
                             env=env, capture_output=True, text=True,
                             timeout=60)
        took = time.monotonic() - start
        out = run.stdout + run.stderr
        self.assertEqual(1, run.returncode, out)
        self.assertIn("no answer from 127.0.0.1:%d (port unreachable" % udp,
                      out)
        self.assertIn("cannot connect to 127.0.0.1:%d" % tcp, out)
        self.assertNotIn("the push never started", out)
        # Well inside the publish time-out: the answer ends the wait.
        self.assertLess(took, 20, out)
        print("nothing listening: failed after %.1f s" % took)

    def test_five_percent_video_loss_is_recovered(self):
        # Until the stand-in holds 40 whole frames: a frame that lost a
        # packet is whole only once a NACK has brought the packet back.
        loss_recovery(self, PUSH_SECONDS="60", NUBO_UNTIL_FRAMES="40")


def unresolved_fallback(test, seconds):
    """NuboPushSoak's and NuboPushShort's unresolvable host: in private
    user, network and mount namespaces whose resolver is the stand-in's,
    so that no lookup leaves the machine; the RTMP push lasts `seconds`."""
    push = need_push("ffmpeg", "ffprobe", "nginx", "unshare", "ip",
                     rtmp=True)
    work = tempfile.mkdtemp(prefix="nubo_unresolved_")
    files = []
    for name, text in (("resolv.conf", "nameserver 127.0.0.1\n"
                        "options timeout:1 attempts:1\n"),
                       ("hosts", "127.0.0.1 localhost\n"),
                       ("nsswitch.conf", "hosts: files dns\n")):
        files.append(os.path.join(work, name))
        with open(files[-1], "w") as f:
            f.write(text)
    # nginx opens its built-in access log path even unused, which the
    # user namespace may not write: a folder of ours goes over it.
    logs = os.path.join(work, "nginx_logs")
    os.makedirs(logs)
    files.append(logs)
    setup = ("ip link set lo up && mount --bind \"$1\" /etc/resolv.conf"
             " && mount --bind \"$2\" /etc/hosts && mount --bind \"$3\""
             " /etc/nsswitch.conf && { [ ! -d /var/log/nginx ] || "
             "mount --bind \"$4\" /var/log/nginx; } && shift 4 && "
             "exec \"$@\"")
    probe = subprocess.run(["unshare", "-rnm", "sh", "-c", setup, "sh"] +
                           files + ["true"], capture_output=True,
                           text=True)
    if probe.returncode != 0:
        if os.environ.get("CI"):
            test.fail("no private namespaces: " + probe.stderr)
        test.skipTest("no private namespaces: " + probe.stderr)
    run = subprocess.run(
        ["unshare", "-rnm", "sh", "-c", setup, "sh"] + files +
        [sys.executable, os.path.abspath(__file__), "--unresolved",
         work, seconds],
        capture_output=True, text=True, timeout=120)
    sys.stdout.write("".join(l for l in run.stdout.splitlines(True)
                             if l.startswith(("fallback:", "problems:"))))
    test.assertEqual(0, run.returncode, run.stdout + run.stderr)
    with open(os.path.join(work, "tavo-push.log")) as f:
        log = f.read()
    test.assertEqual(1, log.count("tavo-push: push started"), log)
    shutil.rmtree(work)


def loss_recovery(test, **length):
    """The stand-in loses 5 % of the video RTP; NACKs bring it back and
    frames still decode whole. `length`: the push's PUSH_SECONDS and
    NUBO_UNTIL_FRAMES."""
    push = need_push("ffmpeg", "ffprobe", "gst-launch-1.0")
    work = tempfile.mkdtemp(prefix="nubo_loss_")
    env = dict(os.environ, TAVO_PUSH=push, PUSH_OUT=work,
               PUSH_FPS_TOLERANCE="0.5", NUBO_RECEIVER_LOSS="0.05",
               **length)
    run = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--verdict"],
        env=env, capture_output=True, text=True, timeout=240)
    sys.stdout.write(run.stdout)
    lost = int(re.search(r"lost: +(\d+)", run.stdout).group(1))
    line = re.search(r"receiver: +OK (\S+)", run.stdout).group(1)
    # ssrc:expected:lost:jitter:frames:dropped per SSRC; the video's
    # is the one with frames.
    whole, dropped = max(tuple(int(v) for v in e.split(":")[4:6])
                         for e in line.split(";"))
    print("loss: %d video packets lost, %d frames whole, %d dropped "
          "(%.1f %%)" % (lost, whole, dropped,
                         100.0 * dropped / max(whole + dropped, 1)))
    test.assertGreater(lost, 0)
    test.assertIn("decode:    clean", run.stdout, run.stderr)
    test.assertLessEqual(dropped, 0.02 * (whole + dropped))
    shutil.rmtree(work)


class NuboPushSoak(unittest.TestCase):
    def test_unresolvable_host_falls_back_to_rtmp(self):
        # About 8 s.
        soak_only(10)
        unresolved_fallback(
            self, os.environ.get("TAVO_NUBO_FALLBACK_SECONDS", "2"))

    def test_unanswered_publish_falls_back_to_rtmp(self):
        # No answer at all: the request's 30 s response time-out, which the
        # engine maps to -4, then the same fallback.
        soak_only(45)
        push = need_push("ffmpeg", "ffprobe", "nginx", rtmp=True)
        work = tempfile.mkdtemp(prefix="nubo_fallback_")
        self.assertEqual([], fallback_run(push, work, 36, "hook silent pub"))
        shutil.rmtree(work)

    def test_five_percent_video_loss_is_recovered(self):
        soak_only(25)
        loss_recovery(self, PUSH_SECONDS="15")

    def test_silent_server_is_lost_and_found_again(self):
        # Once 20 frames are in the stand-in stops hearing and answering;
        # when the push reports the loss it comes back 3 s later: the push
        # reconnects, publishes again, and the video decodes again from the
        # new stream's IDR. About 35 s.
        soak_only(45)
        push = need_push("ffmpeg", "ffprobe")
        work = tempfile.mkdtemp(prefix="nubo_silent_")
        marks = {}

        def watch(command, lines):
            now = time.monotonic()
            if "silent" not in marks:
                if whole_video_frames(command("receiver_stats")) >= 20:
                    command("silent 600000")
                    marks["silent"] = now
            elif "lost" not in marks:
                if "tavo-push: connection lost\n" in lines:
                    marks["lost"] = now
            elif "back" not in marks:
                if now - marks["lost"] >= 3:
                    command("silent 0")
                    marks["back"] = now
                    marks["frames"] = whole_video_frames(
                        command("receiver_stats"))
            elif whole_video_frames(command("receiver_stats")) >= \
                    marks["frames"] + 20 and \
                    "tavo-push: reconnected\n" in lines:
                # The public pusher says so after a quiet countdown. The
                # stream published last is the new one.
                newest = first_video_units(
                    os.path.join(work, "server.pcap"))[-1][0]
                command("receiver_annexb %s %d" % (
                    os.path.join(work, "new_stream.h264"), newest))
                return True
            return now - marks.get("silent", now) > 60

        asked = {"hook seen pub": None}
        rc, stats = push_to_standin(
            push, ["--duration", "90", "--verbose"], work, asked=asked,
            watch=watch)
        with open(os.path.join(work, "tavo-push.log"),
                  errors="replace") as f:
            log = f.read()
        own = [l for l in log.splitlines() if l.startswith("tavo-push: ")]
        # The network SDK's break (21, 23 or 24) as its engine logs it.
        breaks = re.findall(r"OnSignalingCallback type=(2[134]) ", log)
        print("silent: lost %s s after the silence began, %s; publishes %s;"
              " break events %s" % (
                  "%.1f" % (marks["lost"] - marks["silent"])
                  if "lost" in marks else "never",
                  "back 3 s later" if "back" in marks else "not back",
                  asked["hook seen pub"], breaks))
        self.assertEqual(0, rc, "\n".join(own))
        self.assertIn("back", marks, "\n".join(own))
        self.assertTrue(breaks)
        # 0xf003090a, 0xf0030905 and 0xf0030906, in that order.
        said = [l for l in own if l in ("tavo-push: connection lost",
                                        "tavo-push: reconnecting",
                                        "tavo-push: reconnected")]
        self.assertEqual(["tavo-push: connection lost",
                          "tavo-push: reconnecting",
                          "tavo-push: reconnected"], said, own)
        self.assertRegex(asked["hook seen pub"], r"^OK ([2-9]|[1-9][0-9])$")
        # The stream published again after the loss is a new SSRC. It must
        # begin with a key frame (parameter sets and SEI may come first)
        # and decode whole from its first byte.
        firsts = first_video_units(os.path.join(work, "server.pcap"))
        with open(os.path.join(work, "new_stream.h264"), "rb") as f:
            stream = f.read()
        units = [m.start() for m in re.finditer(b"\0\0\0\1", stream)]
        kinds = [stream[i + 4] & 0x1F for i in units if i + 4 < len(stream)]
        # The plugin's time base restarts at the republish: the first video
        # it sends then is stamped near 0, not where the old stream was.
        republished = log.rfind("PublishSuccess")
        sent = [int(p) for p in re.findall(r"send video data pts (\d+) ",
                                           log[republished:])]
        old = [int(p) for p in re.findall(r"send video data pts (\d+) ",
                                          log[:republished])]
        print("silent: %d video streams; the new one starts with NAL units "
              "%s; %d units before its first IDR; its first frame sent at "
              "pts %s ms (the old stream's last %s)" % (
                  len(firsts), firsts[-1][1] if firsts else None,
                  kinds.index(5) if 5 in kinds else len(kinds),
                  sent[0] if sent else None, old[-1] if old else None))
        self.assertGreaterEqual(len(firsts), 2)
        self.assertIn(5, kinds, "no IDR after the reconnect")
        self.assertTrue(set(kinds[:kinds.index(5)]) <= {6, 7, 8}, kinds[:20])
        self.assertTrue(sent and old)
        self.assertLess(sent[0], 1000)
        self.assertGreater(old[-1], sent[0] + 1000)
        strict = subprocess.run(
            ["ffmpeg", "-v", "error", "-xerror", "-i",
             os.path.join(work, "new_stream.h264"), "-f", "null", "-"],
            capture_output=True, text=True, timeout=120)
        self.assertEqual(0, strict.returncode, strict.stderr)
        shutil.rmtree(work)

    def test_server_away_past_ten_seconds_is_given_up(self):
        # Once 20 frames are in the stand-in stops hearing and answering
        # for good: the push reports the loss, tries again, and gives up
        # (0x30020906) 10 s after the loss, by its own timer, not the
        # network SDK's 30 s publish time-out; after that it publishes no
        # more. About 25 s.
        soak_only(60)
        push = need_push()
        work = tempfile.mkdtemp(prefix="nubo_away_")
        marks = {}

        def watch(command, lines):
            now = time.monotonic()
            if "silent" not in marks:
                if whole_video_frames(command("receiver_stats")) >= 20:
                    command("silent 600000")
                    marks["silent"] = now
            elif "lost" not in marks:
                if "tavo-push: connection lost\n" in lines:
                    marks["lost"] = now
            elif "failed" not in marks:
                if any(l.startswith("tavo-push: reconnection failed")
                       for l in lines):
                    marks["failed"] = now
                    marks["publishes"] = command("hook seen pub")
            elif now - marks["failed"] >= 5:
                return True
            return now - marks.get("silent", now) > 60

        asked = {"hook seen pub": None}
        push_to_standin(push, ["--duration", "90", "--verbose"], work,
                        asked=asked, watch=watch)
        with open(os.path.join(work, "tavo-push.log"),
                  errors="replace") as f:
            own = [l for l in f.read().splitlines()
                   if l.startswith("tavo-push: ")]
        print("away: lost %s s after the silence began; given up %s s after "
              "the loss; publishes %s then, %s at the end" % (
                  "%.1f" % (marks["lost"] - marks["silent"])
                  if "lost" in marks else "never",
                  "%.1f" % (marks["failed"] - marks["lost"])
                  if "failed" in marks else "never",
                  marks.get("publishes"), asked["hook seen pub"]))
        self.assertIn("failed", marks, "\n".join(own))
        self.assertTrue(any(l.startswith(
            "tavo-push: reconnection failed 0x30020906") for l in own), own)
        self.assertGreaterEqual(marks["failed"] - marks["lost"], 9.5)
        self.assertLess(marks["failed"] - marks["lost"], 11.0)
        self.assertEqual(marks["publishes"], asked["hook seen pub"])
        shutil.rmtree(work)

    def test_shaped_link_estimate_target_and_key_frames(self):
        # A 600 kbit/s tbf on the pusher's end of a link between two
        # network namespaces: within 15 s of the push the transport's
        # estimate (event 5) falls below 650 kbit/s and the encoder's
        # target (0xf0030209) to 600 or less; every PLI the stand-in sends
        # gets an IDR. How many frames each IDR took is printed (the goal
        # is 3): PLIs come in bursts while the bucket drops, and frames
        # already queued behind it arrive first.
        soak_only(35)
        push = need_push()
        need_shaped_link(self)
        work = tempfile.mkdtemp(prefix="nubo_shaped_")
        run = link_run(["record", work, "20"])
        self.assertEqual(0, run.returncode, run.stdout[-2000:] + run.stderr)
        with open(os.path.join(work, "tavo-push.log"),
                  errors="replace") as f:
            log = f.read()

        def timed(pattern):
            found = []
            for m in re.finditer(r"^\[\d+-\d+-\d+ (\d+):(\d+):([\d.]+)\] "
                                 r".*" + pattern, log, re.M):
                t = int(m.group(1)) * 3600 + int(m.group(2)) * 60 + \
                    float(m.group(3))
                found.append((t, int(m.group(4))))
            return found

        start = timed(r"StartPushInternal result (0)")
        self.assertTrue(start, "the push never started")
        start = start[0][0]
        estimates = [(t - start, b / 1000.0) for t, b in timed(
            r"VideoEncodingStatusStrategy, bitrate=(\d+)")]
        targets = [(t - start, k) for t, k in timed(
            r"bitrate_control: update bitrate to (\d+)")]
        low_estimate = next((t for t, b in estimates if b < 650), None)
        low_target = next((t for t, k in targets if k <= 600), None)
        counts = frames_to_key_frame(os.path.join(work, "server.pcap"),
                                     os.path.join(work, "record.jsonl"))
        print("shaped: estimate below 650 kbit/s after %s s (lowest %s); "
              "target 600 or less after %s s (lowest %s); %d PLIs, frames "
              "to an IDR %s" % (
                  "%.1f" % low_estimate if low_estimate is not None else
                  "never", min((b for _, b in estimates), default=None),
                  "%.1f" % low_target if low_target is not None else "never",
                  min((k for _, k in targets), default=None), len(counts),
                  counts))
        self.assertIsNotNone(low_estimate)
        self.assertLessEqual(low_estimate, 15)
        self.assertIsNotNone(low_target)
        self.assertLessEqual(low_target, 15)
        within = sum(1 for c in counts if c is not None and c <= 3)
        print("shaped: %d of %d PLIs got an IDR within 3 frames" % (
            within, len(counts)))
        # A PLI in the last moments may have no frame after it.
        self.assertNotIn(None, counts[:-1])
        shutil.rmtree(work)

    def test_push_through_a_600_kbit_token_bucket(self):
        # The same link. The estimate has 15 s to settle; from then on the
        # bucket should hardly drop and the stand-in should get most of
        # the cap.
        soak_only(40)
        push = need_push("ffmpeg", "ffprobe", "gst-launch-1.0")
        need_shaped_link(self)
        work = tempfile.mkdtemp(prefix="nubo_tbf_")
        settle, seconds = 15, 25
        env = dict(os.environ, TAVO_PUSH=push, PUSH_OUT=work,
                   PUSH_SECONDS=str(seconds), PUSH_FPS_TOLERANCE="0.5")
        run = link_run(["verdict", str(settle)], env=env)
        sys.stdout.write(run.stdout)

        def counts(text):
            m = re.search(r"Sent \d+ bytes (\d+) pkt \(dropped (\d+)", text)
            return (int(m.group(1)), int(m.group(2))) if m else (0, 0)

        with open(os.path.join(work, "tc_mid.txt")) as f:
            mid = counts(f.read())
        end = counts(run.stdout)
        late_sent, late_dropped = end[0] - mid[0], end[1] - mid[1]
        late_share = 100.0 * late_dropped / max(late_sent + late_dropped, 1)
        rate = received_kbps(os.path.join(work, "server.pcap"),
                             seconds - settle - 2)
        print("tbf: 600 kbit/s cap; after %d s %d of %d packets dropped "
              "(%.2f %%; %d of %d over the whole run); the stand-in "
              "received %.0f kbit/s (%.0f %% of the cap) over the last %d s"
              % (settle, late_dropped, late_sent + late_dropped, late_share,
                 end[1], end[0] + end[1], rate, rate / 6.0,
                 seconds - settle - 2))
        self.assertIn("decode:    clean", run.stdout, run.stderr)
        self.assertNotRegex(run.stdout,
                            r"video clock: (a [0-9]+ Hz clock|RTP time)")
        self.assertLess(late_share, 1.0)
        self.assertGreaterEqual(rate, 0.8 * 600)
        shutil.rmtree(work)

    def test_cap_lifted_and_lowered_again(self):
        # The long run of the shaped link (CAP_PHASES): 600 kbit/s, lifted
        # at 30 s, 150 kbit/s at 60 s, lifted at 90 s. Once lifted the
        # encoder's target (0xf0030209) must pass 1200 within 30 s; under
        # 150 kbit/s the estimate falls below the application's minimum
        # (200), the encoder is held there, never below, and the push
        # reports a poor network (0x30020301) and then a still poor one
        # (0x30020305); once lifted again, a recovery (0xf0030904).
        # Where each came, and the targets, are printed.
        if not os.environ.get("TAVO_NUBO_CAP_PHASES"):
            raise unittest.SkipTest(
                "opt-in (TAVO_SOAK=1 TAVO_NUBO_CAP_PHASES=1, "
                "scripts/soak.sh): about 130 s")
        soak_only(130)
        push = need_push()
        need_shaped_link(self)
        work = tempfile.mkdtemp(prefix="nubo_phases_")
        run = link_run(["phases", work])
        self.assertEqual(0, run.returncode, run.stdout[-2000:] + run.stderr)
        with open(os.path.join(work, "tavo-push.log"),
                  errors="replace") as f:
            log = f.read()
        with open(os.path.join(work, "phases.json")) as f:
            phases = json.load(f)
        start = phases[0][1]
        # A phase the push did not live to see starts never.
        at = collections.defaultdict(
            lambda: float("inf"),
            {second: wall - start for second, wall, _ in phases})

        def timed(pattern):
            """(seconds since the push started, the group) of every SDK
            log line matching `pattern`."""
            found = []
            for m in re.finditer(r"^\[(\d+-\d+-\d+ \d+:\d+):([\d.]+)\] "
                                 r".*" + pattern, log, re.M):
                wall = time.mktime(time.strptime(m.group(1),
                                                 "%Y-%m-%d %H:%M")) + \
                    float(m.group(2))
                found.append((wall - start, m.group(3) if m.lastindex >= 3
                              else None))
            return found

        targets = [(t, int(k)) for t, k in timed(
            r"bitrate_control: update bitrate to (\d+)")]
        # Targets below the minimum that the encoder was not given.
        held = [t for t, _ in timed(r"bitrate \d+ kept at the minimum (200)")]
        # Where the poor-network answers set the encoder without the event.
        applied = [(t, int(k)) for t, k in timed(
            r"(?:network recovery|still poor), update bitrate to (\d+)")]
        events = {name: [t for t, _ in timed(
            r"TavoLivePusher Callback " + text + r"()")]
            for name, text in (("0x30020301", "Network Poor"),
                               ("0x30020305", "Network still Poor"),
                               ("0xf0030904", "Network Recovery"))}
        # The engine's still-poor signal, whether or not it reaches the
        # application.
        still_poor_signals = [t for t, _ in timed(r"ret=(%d)" % 0x30020305)]

        def between(times, lo, hi):
            return [t for t in times if at[lo] <= t < at[hi]]

        def first(pairs, lo, hi, keep):
            return next(((t, k) for t, k in pairs
                         if at[lo] <= t < at[hi] and keep(k)), None)

        high = first(targets, 30, 60, lambda k: k > 1200)
        low = first(targets, 60, 90, lambda k: k < 200)
        poor = between(events["0x30020301"], 60, 90)
        still = between(events["0x30020305"], 60, 90)
        recovered = between(events["0xf0030904"], 90, 120)
        # tavo-push's own line for it, timed by the SDK line before it (a
        # recovery right after the start is not the one looked for).
        stamp, said = None, []
        for line in log.splitlines():
            m = re.match(r"\[(\d+-\d+-\d+ \d+:\d+):([\d.]+)\] ", line)
            if m:
                stamp = time.mktime(time.strptime(
                    m.group(1), "%Y-%m-%d %H:%M")) + float(m.group(2)) - start
            elif line == "tavo-push: network recovered" and stamp:
                said.append(stamp)
        recovered_line = bool(between(said, 90, 120))

        def show(found):
            return "%.1f s" % found[0] if found else "never"

        print("phases: changes at %s s; targets %s; applied without the "
              "event %s" % (", ".join("%.1f" % at[k] for k in sorted(at)),
                            ["%.0f:%d" % p for p in targets],
                            ["%.0f:%d" % p for p in applied]))
        print("phases: lifted at %.1f s: target above 1200 at %s (%s); "
              "capped at 150 kbit/s at %.1f s: target below 200 at %s (%s), "
              "0x30020301 at %s, 0x30020305 at %s (the engine's signal at "
              "%s); lifted at %.1f s: 0xf0030904 at %s (tavo-push's line: "
              "%s)" % (
                  at[30], show(high), high[1] if high else
                  max((k for t, k in targets if at[30] <= t < at[60]),
                      default=None),
                  at[60], show(low), low[1] if low else
                  min((k for t, k in targets if at[60] <= t < at[90]),
                      default=None),
                  show(poor), show(still),
                  ["%.1f" % t for t in still_poor_signals], at[90],
                  show(recovered), "yes" if recovered_line else "no"))
        self.assertIsNotNone(high)
        self.assertLess(high[0] - at[30], 30)
        self.assertIsNotNone(low)
        print("phases: encoder held at the minimum %d times" % len(held))
        self.assertTrue(held)
        self.assertTrue(poor)
        self.assertTrue(still)
        self.assertTrue(recovered)
        self.assertTrue(recovered_line)
        shutil.rmtree(work)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--verdict"]:
        sys.exit(verdict(sys.argv[2:]))
    if sys.argv[1:2] == ["--link"]:
        sys.exit(over_link(sys.argv[2:]))
    if sys.argv[1:2] == ["--unresolved"]:
        # NuboPushFallback's lookup case, inside its namespaces.
        found = fallback_run(os.environ["TAVO_PUSH"], sys.argv[2],
                             int(sys.argv[3]), unresolved=True)
        print("problems: %s" % found)
        sys.exit(1 if found else 0)
    unittest.main()
