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
  /file/...?ct=TYPE          the file with that Content-Type
  /icy/NAME?metaint=K&titles=A|B|C
                             with "Icy-MetaData: 1": ICY 200 OK, icy-metaint K and a
                             metadata block after every K bytes; block j carries title
                             j // 3 (the last one from then on) in blocks 3i and 3i+2,
                             "no change" (length 0) in 3i+1. Titles are percent-encoded
                             bytes; name=STATION (percent-encoded) for icy-name, "Test
                             Radio" without. Without the request header: the plain file.
  /chunked/NAME?size=K       HTTP/1.1, the file in chunks of K, K+1, ... bytes (some with
                             a chunk extension), then a trailer line; with final=0 the
                             connection closes instead of the last chunk; first=LINE
                             sends that chunk-size line, then the whole file raw
  /station/NAME?every=N      a station that drops: connection k of this URL gets an ICY
                             head and bytes k*N to (k+1)*N of the file, then the close
  /stall/NAME?after=N&sleep=S  headers (no length; ?icy=1: an ICY station), N bytes,
                             then S seconds of silence before the close
  /headstall?sleep=S         a status line, then S seconds of silence
  /headtrickle?lines=N&delay=MS  a status line, then N header lines MS apart
  /ranges/NAME               the file with its length and Accept-Ranges; a Range
                             request (bytes=START- or START-LAST) gets 206 and those
                             bytes; with ?ignore=1 every request gets 200 and the file
  /drop/N/NAME?ranges=1|live=1  first connection of this URL: the head (Content-Length,
                             Accept-Ranges with ranges=1, icy-name with live=1) and the
                             first N bytes, then the close; later ones: a Range request
                             gets 206 and the rest, a live one the bytes from N + 1000 on
  "" or /                    a short text body
With --tls CERT KEY the server speaks HTTPS only. --bind takes 127.x.y.z or ::1.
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
parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
args = parser.parse_args()

tls = None
if args.tls:
    import ssl
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.tls[0], args.tls[1])

connections_seen = {}

if not (args.bind.startswith("127.") or args.bind == "::1"):
    sys.exit("loopback addresses only")

log_lock = threading.Lock()


def log_head(head):
    with log_lock, open(args.log, "ab") as log:
        log.write(head + b"--end--\n")


def file_bytes(name):
    path = os.path.join(args.dir, os.path.basename(name))
    with open(path, "rb") as f:
        return f.read()


def raw_query(query, key):
    """The percent-decoded bytes of a query parameter, without any text decoding."""
    for part in query.split("&"):
        name, _, value = part.partition("=")
        if name == key:
            return urllib.parse.unquote_to_bytes(value)
    return b""


def icy_body(body, metaint, titles):
    out = b""
    for j, pos in enumerate(range(0, len(body), metaint)):
        piece = body[pos:pos + metaint]
        out += piece
        if len(piece) < metaint:
            break
        if j % 3 == 1:
            out += b"\0"
            continue
        title = titles[min(j // 3, len(titles) - 1)]
        meta = b"StreamTitle='" + title + b"';StreamUrl='';"
        meta += b"\0" * (-len(meta) % 16)
        out += bytes([len(meta) // 16]) + meta
    return out


def chunked_body(body, size, final=True):
    out, pos, n = b"", 0, size
    while pos < len(body):
        piece = body[pos:pos + n]
        ext = b";name=value" if n % 2 else b""
        out += b"%x%s\r\n%s\r\n" % (len(piece), ext, piece)
        pos += n
        n += 1
    return out + (b"0\r\nX-Trailer: end\r\n\r\n" if final else b"")


class Handler(socketserver.StreamRequestHandler):
    def setup(self):
        if tls:
            self.request.settimeout(10)
            self.request = tls.wrap_socket(self.request, server_side=True)
            self.connection = self.request
        super().setup()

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

        lower_head = head.lower()
        if "to" in query:
            pad = query.get("pad", "")
            self.send("%s Found" % query.get("code", "302"),
                      [(query.get("header", "Location"), pad + query["to"] + pad)])
        elif path in ("", "/"):
            self.send("200 OK", [("Content-Type", "text/plain")], b"index\n")
        elif steps[0] == "file" and len(steps) >= 2:
            self.send("200 OK", [("Content-Type", query.get("ct", "audio/mpeg"))], file_bytes(steps[-1]))
        elif steps[0] == "ranges" and len(steps) == 2:
            body = file_bytes(steps[1])
            start = None
            last = len(body) - 1
            for line in head.decode("latin-1").split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.lower() == "range" and value.strip().startswith("bytes="):
                    first, _, end = value.strip()[6:].partition("-")
                    start = int(first)
                    if end:
                        last = min(last, int(end))
            headers = [("Content-Type", "audio/mpeg"), ("Accept-Ranges", "bytes")]
            if start is None or "ignore" in query:
                self.send("200 OK", headers + [("Content-Length", str(len(body)))], body)
            else:
                headers += [("Content-Length", str(last + 1 - start)),
                            ("Content-Range", "bytes %d-%d/%d" % (start, last, len(body)))]
                self.send("206 Partial Content", headers, body[start:last + 1])
        elif steps[0] == "icy" and len(steps) == 2:
            body = file_bytes(steps[1])
            if b"\r\nicy-metadata: 1\r\n" in lower_head:
                metaint = num("metaint", 8192)
                titles = raw_query(url.query, "titles").split(b"|")
                station = raw_query(url.query, "name") or b"Test Radio"
                head = (b"ICY 200 OK\r\nicy-name: " + station + b"\r\nicy-metaint: %d\r\n"
                        b"Content-Type: audio/mpeg\r\n\r\n" % metaint)
                self.trickle(head, icy_body(body, metaint, titles))
            else:
                self.send("200 OK", [("Content-Type", "audio/mpeg")], body)
        elif steps[0] == "chunked" and len(steps) == 2:
            head = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
            body = file_bytes(steps[1])
            if "first" in query:
                self.trickle(head, query["first"].encode("latin-1") + b"\r\n" + body)
            else:
                self.trickle(head, chunked_body(body, num("size", 1000), query.get("final") != "0"))
        elif steps[0] == "station" and len(steps) == 2:
            body = file_bytes(steps[1])
            every = num("every", 65536)
            with log_lock:
                k = connections_seen.get(target, 0)
                connections_seen[target] = k + 1
            head = b"ICY 200 OK\r\nicy-name: Dropping Station\r\nContent-Type: audio/mpeg\r\n\r\n"
            self.trickle(head, body[k * every:(k + 1) * every])
        elif steps[0] == "stall" and len(steps) == 2:
            body = file_bytes(steps[1])[:num("after", 0)]
            status = "ICY 200 OK" if query.get("icy") else "HTTP/1.0 200 OK"
            self.trickle(("%s\r\nContent-Type: audio/mpeg\r\n\r\n" % status).encode(), body)
            self.wfile.flush()
            time.sleep(float(query.get("sleep", "5")))
        elif path == "/headstall":
            self.wfile.write(b"HTTP/1.0 200 OK\r\n")
            self.wfile.flush()
            time.sleep(float(query.get("sleep", "5")))
        elif path == "/headtrickle":
            self.wfile.write(b"HTTP/1.0 200 OK\r\n")
            for i in range(num("lines", 100)):
                self.wfile.write(b"X-Line-%d: x\r\n" % i)
                self.wfile.flush()
                time.sleep(num("delay", 500) / 1000.0)
            self.wfile.write(b"\r\n")
        elif steps[0] == "drop" and len(steps) == 3:
            body = file_bytes(steps[2])
            cut = int(steps[1])
            with log_lock:
                seen = connections_seen.get(target, 0)
                connections_seen[target] = seen + 1
            live = "live" in query
            headers = [("Content-Type", "audio/mpeg")]
            if live:
                headers.append(("icy-name", "Dropping Radio"))
            if "ranges" in query:
                headers.append(("Accept-Ranges", "bytes"))
            wanted = None
            for line in head.decode("latin-1").split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.lower() == "range" and value.strip().startswith("bytes="):
                    wanted = int(value.strip()[6:].split("-")[0])
            if seen == 0:
                if not live:
                    headers.append(("Content-Length", str(len(body))))
                self.send("200 OK", headers, body[:cut])
            elif wanted is not None and "ranges" in query:
                headers += [("Content-Length", str(len(body) - wanted)),
                            ("Content-Range", "bytes %d-%d/%d" % (wanted, len(body) - 1, len(body)))]
                self.send("206 Partial Content", headers, body[wanted:])
            elif live:
                # What the station sent while nobody listened is lost.
                self.send("200 OK", headers, body[cut + 1000:])
            else:
                headers.append(("Content-Length", str(len(body))))
                self.send("200 OK", headers, body)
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
    address_family = socket.AF_INET6 if args.bind == "::1" else socket.AF_INET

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
