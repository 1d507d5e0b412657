#!/usr/bin/env python3
"""A download server that misbehaves on request, for the download tests.

Serves the files of --root as /obj/<name> over HTTP/1.1 with a strong ETag
(from the content), Content-Length, Accept-Ranges and a lower-case
x-kest-hash-crc64ecma header (CRC-64/XZ of the file, computed here). It
answers "Range: bytes=N-" with 206 and Content-Range, a mismatching If-Match
with 412 and N >= size with 416. The query picks a fault:

  cut=K               send the headers and K body bytes, then close
  corrupt=I           flip body byte I (the CRC header stays the true one)
  crc=off1            the CRC header one digit off
  ignore_range=1      answer a Range request with 200 and the whole body
  no_content_range=1  206 without Content-Range
  range_start=M       206 whose Content-Range starts at M
  partial=1           answer a request without Range with 206 and a
                      Content-Range over the whole body
  no_crc=1            no CRC header
  chunked=1           no Content-Length, chunked body (with cut=K: one
                      chunk announcing the whole body, K bytes of it, close)
  close_delimited=1   no Content-Length, not chunked: the body ends when
                      the connection closes
  extra=K             chunked body K bytes longer than its Content-Range
  gib_length=1        announce Content-Length 1073741824, send 10 bytes, close
  stall=1             accept, read the request, never answer
  stall_body=1        send the headers, then nothing
  slow=1              headers, then one byte every 3 s
  status=S            answer with status S and a short body
  redirect=1          answer 302 with a Location of this very URL
  big_header=K        add a header whose value is K bytes long
  huge_length=1       announce Content-Length 5000000000, send 10 bytes, close
  crc_case=canon      send the CRC header as X-Kest-Hash-Crc64ecma
  hold=N              a barrier: wait until the file "release" or
                      "release_N" exists in --root, then answer as the rest
                      of the query asks (a retried request waits again
                      until then)

The file "faults" in --root, while it exists, holds a query whose faults
are added to every request's own (so one URL can fail only from some
point on).

Every request is appended to --log as one JSON line (method, path, range,
if_match). Prints "READY <port>" and serves until stdin closes or the
deadline passes.
"""
import argparse
import hashlib
import json
import os
import socketserver
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

POLY = 0xC96C5795D7870F42


def _table():
    t = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ POLY if c & 1 else c >> 1
        t.append(c)
    return t


TABLE = _table()
# Checksums by ETag: the same file is asked for again and again (retries,
# resumes), and a pure-Python CRC costs about a second a megabyte.
CRC_CACHE = {}


def crc64(data):
    c = 0xFFFFFFFFFFFFFFFF
    for b in data:
        c = (c >> 8) ^ TABLE[(c ^ b) & 0xFF]
    return c ^ 0xFFFFFFFFFFFFFFFF


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _log(self):
        entry = {
            "method": self.command,
            "path": self.path,
            "range": self.headers.get("Range"),
            "if_match": self.headers.get("If-Match"),
        }
        with self.server.log_lock:
            with open(self.server.log_path, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def _plain(self, status, text):
        body = text.encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self._log()
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        try:
            with open(os.path.join(self.server.root, "faults")) as f:
                query.update(urllib.parse.parse_qsl(f.read().strip()))
        except OSError:
            pass
        if query.get("hold"):
            names = [os.path.join(self.server.root, "release"),
                     os.path.join(self.server.root,
                                  "release_" + query["hold"])]
            while not any(os.path.exists(n) for n in names):
                time.sleep(0.02)
        if query.get("stall"):
            time.sleep(self.server.deadline)
            return
        if not url.path.startswith("/obj/"):
            self._plain(404, "not found")
            return
        if "status" in query:
            self._plain(int(query["status"]), "fault body")
            return
        if query.get("redirect"):
            self.send_response(302)
            self.send_header("Location", self.path)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path = os.path.join(self.server.root, os.path.basename(url.path))
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            self._plain(404, "not found")
            return
        digest = hashlib.sha1(data).hexdigest()
        etag = '"%s"' % digest[:16]
        crc = ""
        if not query.get("no_crc"):
            if digest not in CRC_CACHE:
                CRC_CACHE[digest] = str(crc64(data))
            crc = CRC_CACHE[digest]
        if query.get("crc") == "off1" and crc:
            crc = crc[:-1] + str((int(crc[-1]) + 1) % 10)
        if "corrupt" in query:
            i = int(query["corrupt"])
            data = data[:i] + bytes([data[i] ^ 0xFF]) + data[i + 1:]
        crc_name = ("X-Kest-Hash-Crc64ecma" if query.get("crc_case") == "canon"
                    else "x-kest-hash-crc64ecma")

        status, start = 200, 0
        rng = self.headers.get("Range")
        if rng and not query.get("ignore_range"):
            if_match = self.headers.get("If-Match")
            if if_match is not None and if_match != etag:
                self._plain(412, "precondition failed")
                return
            start = int(rng.split("=", 1)[1].split("-", 1)[0])
            if start >= len(data):
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % len(data))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            status = 206
        elif query.get("partial"):
            status = 206
        body = data[start:]

        self.send_response(status)
        self.send_header("ETag", etag)
        self.send_header("Accept-Ranges", "bytes")
        if not query.get("no_crc"):
            self.send_header(crc_name, crc)
        if "big_header" in query:
            self.send_header("X-Big", "b" * int(query["big_header"]))
        if status == 206 and not query.get("no_content_range"):
            first = int(query.get("range_start", start))
            self.send_header("Content-Range", "bytes %d-%d/%d" %
                             (first, first + len(body) - 1, len(data)))
        if query.get("huge_length") or query.get("gib_length"):
            self.send_header("Content-Length", "5000000000"
                             if query.get("huge_length") else "1073741824")
            self.end_headers()
            self.wfile.write(body[:10])
            self.close_connection = True
            return
        if "extra" in query:
            body = body + b"x" * int(query["extra"])
        if query.get("close_delimited"):
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
            self.close_connection = True
            return
        if query.get("chunked") or "extra" in query:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            if "cut" in query:
                self.wfile.write(b"%x\r\n%s" %
                                 (len(body), body[:int(query["cut"])]))
                self.wfile.flush()
                self.close_connection = True
                return
            if body:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(body), body))
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if query.get("stall_body"):
            self.wfile.flush()
            time.sleep(self.server.deadline)
            return
        if "cut" in query:
            self.wfile.write(body[:int(query["cut"])])
            self.wfile.flush()
            self.close_connection = True
            return
        if query.get("slow"):
            for b in body:
                self.wfile.write(bytes([b]))
                self.wfile.flush()
                time.sleep(3)
            return
        self.wfile.write(body)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--deadline", type=float, default=120)
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    server.root = args.root
    server.log_path = args.log
    server.log_lock = threading.Lock()
    server.deadline = args.deadline
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("READY %d" % server.server_address[1], flush=True)
    end = time.time() + args.deadline
    # Ends when the test closes our stdin, or at the deadline at the latest.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)),
                     daemon=True).start()
    while time.time() < end:
        time.sleep(0.2)
    os._exit(0)


if __name__ == "__main__":
    main()
