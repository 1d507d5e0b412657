#!/usr/bin/env python3
"""A statistics host for the upload tests.

Takes POSTs on any path, decodes the raw-LZ4 body with python3-lz4
(lz4.block.decompress, the size from x-log-bodyrawsize) and appends one JSON
line per request to --log: path, the three x-log-* headers, the raw body's
length and the decoded log group (null when it does not decode). Answers
with the status in the file <--root>/status (200 without it); while the file
<--root>/stall exists it waits 10 s before answering. Prints "READY <port>"
and serves until stdin closes.
"""
import argparse
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import lz4.block


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        raw = self.headers.get("x-log-bodyrawsize")
        group = None
        try:
            group = json.loads(lz4.block.decompress(
                body, uncompressed_size=int(raw)))
        except Exception:  # noqa: BLE001 - recorded as undecodable
            group = None
        entry = {
            "path": self.path,
            "apiversion": self.headers.get("x-log-apiversion"),
            "rawsize": raw,
            "compresstype": self.headers.get("x-log-compresstype"),
            "body_length": len(body),
            "group": group,
        }
        with self.server.lock:
            with open(self.server.log_path, "a") as f:
                f.write(json.dumps(entry) + "\n")
        root = self.server.root
        while os.path.exists(os.path.join(root, "stall")):
            time.sleep(10)
        status = 200
        try:
            with open(os.path.join(root, "status")) as f:
                status = int(f.read().strip())
        except OSError:
            pass
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = args.root
    server.log_path = args.log
    server.lock = threading.Lock()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("READY %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
