#!/usr/bin/python3
"""HTTP/1.0 server for the tests of the HTTP opener (standard library only).

Listens on a loopback address, port 0, and prints the port on its first line.
Every request head is appended to the log file exactly as received, followed
by a line "--end--", before the answer is sent. The server exits by itself
after --time-limit seconds.

Routes (NAME is a file in --dir):
  any path with ?to=URL      relocation: status ?code= (302), header name
                             ?header= (Location), value ?pad= + URL + ?pad=
  /file/[DIR/...]NAME        the file
  /chain/N/NAME              N > 0: relative relocation to /chain/N-1/NAME; 0: the file
  /loop                      relocation to itself
  /noloc                     302 without a Location line
  /status/CODE?reason=TEXT   that status line and an empty body
  /cut/N/NAME                the file's header, its first N bytes, then the connection closes
  /slow/NAME?chunk=K&delay=MS  the file in pieces of K bytes, MS milliseconds apart
  /auth/NAME?user=U&pw=P     the file when "Authorization: Basic" carries U:P, else 401
  /raw/NAME?chunk=K&delay=MS the bytes of the file as the whole answer (status line included)
  "" or /                    a short text body
"""

import argparse
import base64
import os
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

MAX_HEAD = 1 << 20

parser = argparse.ArgumentParser()
parser.add_argument("--dir", required=True)
parser.add_argument("--log", required=True)
parser.add_argument("--bind", default="127.0.0.1")
parser.add_argument("--time-limit", type=float, default=120)
args = parser.parse_args()

if not args.bind.startswith("127."):
    sys.exit("loopback addresses only")

log_lock = threading.Lock()


def log_head(head):
    with log_lock, open(args.log, "ab") as log:
        log.write(head + b"--end--\n")


def file_bytes(name):
    path = os.path.join(args.dir, os.path.basename(name))
    with open(path, "rb") as f:
        return f.read()


class Handler(socketserver.StreamRequestHandler):
    def read_head(self):
        head = b""
        while len(head) < MAX_HEAD:
            line = self.rfile.readline(MAX_HEAD)
            if not line:
                return None
            head += line
            if line in (b"\r\n", b"\n"):
                return head
        return None

    def send(self, status, headers=(), body=b"", chunk=0, delay=0.0):
        head = "HTTP/1.0 %s\r\n" % status
        for name, value in headers:
            head += "%s: %s\r\n" % (name, value)
        head = head.encode("latin-1") + b"\r\n"
        self.trickle(head, body, chunk, delay)

    def trickle(self, head, body, chunk=0, delay=0.0):
        data = head + body
        if chunk <= 0:
            # The head and the first body bytes leave together, as one segment.
            self.wfile.write(data)
            return
        for i in range(0, len(data), chunk):
            self.wfile.write(data[i:i + chunk])
            self.wfile.flush()
            time.sleep(delay)

    def handle(self):
        self.connection.settimeout(30)
        head = self.read_head()
        if head is None:
            return
        log_head(head)
        request_line = head.split(b"\n", 1)[0].rstrip(b"\r")
        parts = request_line.split(b" ")
        target = parts[1].decode("latin-1") if len(parts) >= 3 else ""
        if target.startswith("http://"):
            # Through a proxy that passes the whole URL on.
            target = "/" + target[7:].split("/", 1)[1] if "/" in target[7:] else ""
        url = urllib.parse.urlsplit(target)
        query = {k: v[0] for k, v in urllib.parse.parse_qs(url.query, keep_blank_values=True).items()}
        path = url.path
        steps = path.split("/")[1:] if path.startswith("/") else [""]
        num = lambda key, default: int(query.get(key, default))

        if "to" in query:
            pad = query.get("pad", "")
            self.send("%s Found" % query.get("code", "302"),
                      [(query.get("header", "Location"), pad + query["to"] + pad)])
        elif path in ("", "/"):
            self.send("200 OK", [("Content-Type", "text/plain")], b"index\n")
        elif steps[0] == "file" and len(steps) >= 2:
            self.send("200 OK", [("Content-Type", "audio/mpeg")], file_bytes(steps[-1]))
        elif steps[0] == "chain" and len(steps) == 3:
            n = int(steps[1])
            if n > 0:
                self.send("302 Found", [("Location", "/chain/%d/%s" % (n - 1, steps[2]))])
            else:
                self.send("200 OK", [("Content-Type", "audio/mpeg")], file_bytes(steps[2]))
        elif path == "/loop":
            self.send("301 Moved Permanently", [("Location", "/loop")])
        elif path == "/noloc":
            self.send("302 Found", [("Content-Type", "text/plain")])
        elif steps[0] == "status" and len(steps) == 2:
            self.send("%s %s" % (steps[1], query.get("reason", "")))
        elif steps[0] == "cut" and len(steps) == 3:
            body = file_bytes(steps[2])
            self.send("200 OK", [("Content-Length", str(len(body)))], body[:int(steps[1])])
        elif steps[0] == "slow" and len(steps) == 2:
            self.send("200 OK", [("Content-Type", "audio/mpeg")], file_bytes(steps[1]),
                      num("chunk", 1), num("delay", 1) / 1000.0)
        elif steps[0] == "auth" and len(steps) == 2:
            wanted = "%s:%s" % (query.get("user", ""), query.get("pw", ""))
            wanted = "Basic " + base64.b64encode(wanted.encode("latin-1")).decode()
            given = None
            for line in head.decode("latin-1").split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.lower() == "authorization":
                    given = value.strip()
            if given == wanted:
                self.send("200 OK", [("Content-Type", "audio/mpeg")], file_bytes(steps[1]))
            else:
                self.send("401 Unauthorized", [("WWW-Authenticate", 'Basic realm="test"')])
        elif steps[0] == "raw" and len(steps) == 2:
            self.trickle(file_bytes(steps[1]), b"", num("chunk", 0), num("delay", 0) / 1000.0)
        else:
            self.send("404 Not Found")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A client that hangs up early is part of the tests.
        pass


def stop_later():
    time.sleep(args.time_limit)
    os._exit(0)


threading.Thread(target=stop_later, daemon=True).start()
server = Server((args.bind, 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
