#!/usr/bin/env python3
"""Local HTTPS stand-in of the spreadsheet service, for dbrefresh's tests and demo.

Python standard library and the `openssl` command line only. Everything listens on loopback
(127.0.0.1) and nothing is ever sent anywhere else.

Commands
--------
python3 standin.py make-certs DIR
    Creates DIR (if needed) and writes, made fresh each time with `openssl`:
      ca.pem                       the test certificate authority that clients trust; kept
                                   with its key when DIR already holds both, since test builds
                                   carry it (the others are made fresh all the same)
      ca.key                       its key (signs the certificates below)
      server.pem / server.key      SAN IP:127.0.0.1, DNS:localhost, DNS:content.dbrefresh.test
                                   and DNS:dbrefresh.test (more names for the loopback address
                                   where /etc/hosts gives them; content.dbrefresh.test lies
                                   within dbrefresh.test, for domain cookies), signed by ca.pem
      wronghost.pem / .key         SAN DNS:wrong-host.invalid only, signed by ca.pem
      expired.pem / .key           right names, signed by ca.pem, already expired
      untrusted-ca.pem / .key      a second authority that nobody trusts
      untrusted.pem / .key         right names, signed by untrusted-ca.pem

python3 standin.py serve --certs DIR [--port N] [--sheets FILE] [--log FILE] [--lifetime S]
                        [--ask-client-certificate]
    Listens on 127.0.0.1:N (0 = any free port) with server.pem and, when listening, prints
        READY <port>
    followed by one line per extra listener and a closing line:
        LISTENER wrong-host <port>    TLS with wronghost.pem (host name mismatch)
        LISTENER untrusted <port>     TLS with untrusted.pem (unknown authority)
        LISTENER expired <port>       TLS with expired.pem
        LISTENER client-cert <port>   TLS with server.pem, demands a client certificate
        LISTENER plain <port>         plain HTTP, no TLS (also a loopback-only proxy, below)
        LISTENER silent <port>        accepts connections and never answers (not even the
                                      TLS handshake), for connect time-outs; it holds a
                                      connection SILENT_HOLD seconds, longer than a client's
                                      own time-out of 60 s
        END
    --ask-client-certificate: the main listener asks for a client certificate in the handshake
    and goes on without one, as a server with an optional client certificate does.
    Every listener serves the same paths (below) under both host names 127.0.0.1 and
    localhost. The server stops after --lifetime seconds (default 600), on SIGTERM or SIGINT,
    and when its standard input, if that is a pipe or socket, reaches end of file (so that it
    dies with the parent that holds the other end). With standard input on a terminal,
    /dev/null or a file, only the lifetime and the signals stop it.

    --sheets FILE: JSON, re-read on every request, answering the export path
        /spreadsheets/d/<docid>/export?format=csv&id=<docid>&gid=<gid>
      {"<gid>": {"status": 200, "reason": "OK", "content_type": "text/csv; charset=utf-8",
                 "body_file": "/path" (or "body": "text"), "gzip": false,
                 "redirect_via": "localhost", "headers": {"X": "y"}}}
      "gzip_size": N with "gzip": the gzip trailer claims N bytes of data, whatever there is.
      "framing": "length" (default), "chunked", "close" (no length; the end of the connection
      ends the body, with TLS close_notify) or "cut" (the same, ended by a bare TCP close).
      "raw_file": "/path": the answer is exactly the bytes of that file (status line, headers
      and body as they stand), then the connection ends as "framing" says ("cut" or not).
      "kept_raw_file": "/path": a request that comes on a connection that has served one
      before is answered exactly the bytes of that file, then a bare TCP close; one on a new
      connection is answered as the other keys say.
      All keys but the gid are optional (defaults as shown, empty body). "redirect_via": a
      request that arrives on another host name is first answered 307 with an absolute
      Location to the same target on that host name (same port), setting a host-only cookie
      (SHEETS_BOUNCE), the way the real service bounces through a content host. A gid that is
      not in the file (or no --sheets at all) gets 404 with a small HTML page.

    --log FILE: one JSON line per request, written before the answer and flushed:
      {"host": "127.0.0.1", "port": 1234, "listener": "main", "connection": 1, "method": "GET",
       "target": "/echo", "version": "HTTP/1.1", "tls": "TLSv1.3",
       "headers": {"User-Agent": "..."}}
      ("host" is the Host header without its port; repeated headers are joined with ", ";
      "connection" numbers the connections in the order the stand-in accepted them; "tls" is
      the TLS version of the connection, empty for plain HTTP.)

Test paths (every loop and wait bounded)
----------------------------------------
  /echo                     200 application/json: method, target, version, host, headers
                            (a list of [name, value] pairs as received)
  /status/<code>            that status, text/html body; ?reason=R (reason phrase, default
                            the standard one), ?noreason=1 (status line without a reason),
                            ?body=TEXT, ?h=Name:Value (repeatable, extra header lines)
  /redirect                 ?code=C (default 302) and ?location=L (sent exactly as given; no
                            Location header when absent), ?cookie=SETCOOKIE (repeatable),
                            ?close_after_ms=M (keeps the connection M ms, at most 30000,
                            then ends it with TLS close_notify, whatever the client does)
  /chain/<n>                n > 0: ?code (default 302) redirect to /chain/<n-1> (same query);
                            ?style=root (default, "/chain/k?..."), relative ("k?..."),
                            absolute (https://same-host:port/chain/k?...), or alternate
                            (absolute, switching between 127.0.0.1 and localhost);
                            n == 0: 200 text/plain "end of chain"; n at most 20
  /set-cookie               ?c=SETCOOKIE (repeatable, sent as Set-Cookie lines);
                            this and /echo answer in any folder too (/a/b/set-cookie);
                            ?then=L: answer 302 to L, else 200 "cookies set"
  /content                  ?text=T or ?hex=HEX or ?size=N (N bytes of UTF-8 CSV, at most 64 MiB);
                            ?encoding=E: gzip-compressed for gzip/GZIP/x-gzip, zlib for
                            deflate, sent with Content-Encoding: E exactly;
                            ?content_type=CT (default text/csv; charset=utf-8);
                            ?chunked=1 (chunked transfer), ?nolength=1 (no length; the
                            end of the connection ends the body, with TLS close_notify),
                            ?nolength=cut (the same, ended by a bare TCP close)
  /stall-headers?ms=M       reads the request, waits M ms (default 10000, at most 30000),
                            then answers 200 "late"
  /stall-body?ms=M          headers (Content-Length 20) and 5 bytes, waits M ms, then the rest
  /truncated-body           Content-Length 100, 10 bytes, then closes the connection
  /raw?hex=HEX              answers exactly these bytes, then ends the connection with TLS
                            close_notify, or with a bare TCP close for &end=cut, or keeps it
                            open for the next request (until the client ends it) for
                            &end=keep; &trickle=N
                            &ms=M: the first N bytes (at most 200) one at a time, M ms apart
  /close                    closes the connection without answering
  /close-if-kept            on a connection that has served a request before: ends it (TLS
                            close_notify) without answering, or after exactly the bytes of
                            ?hex=HEX; on a new one: 200 "fresh connection";
                            ?then=stop-listening: the listener first stops taking connections
                            (for good: a new connection to it is refused); ?then=close: the
                            fresh connection's answer has no length and ends with the
                            connection (TLS close_notify), ?then=cut the same with a bare TCP
                            close; ?close=cut: the kept connection ends with a bare TCP close,
                            ?close=reset: with a bare close and then a reset (RST)
  /long-header?size=N       200 "a,b" with a header line X-Long of N bytes (at most 64 MiB)
  /garbage                  answers bytes that are not HTTP, then closes
  anything else             404, text/html

The plain listener is also a forward proxy for tests of the standard proxy variables, and
for loopback only: a request in absolute form ("GET http://host:port/path") is answered as if
it had come for /path; "CONNECT 127.0.0.1:P" or "CONNECT localhost:P", P one of this
stand-in's own ports, opens a tunnel to 127.0.0.1:P; "CONNECT proxy-auth.invalid:P" is
answered 407 (Proxy-Authenticate: Basic); any other CONNECT is answered 403.
"""

import argparse
import gzip
import http.server
import itertools
import json
import os
import shutil
import signal
import socket
import socketserver
import ssl
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zlib

MAX_CONNECTIONS = 64           # concurrent connections per listener
CONTENT_HOST = "content.dbrefresh.test"  # see make-certs
PARENT_HOST = "dbrefresh.test"
SILENT_HOLD = 90
SOCKET_TIMEOUT = 30            # seconds a connection may stay silent
MAX_STALL_MS = 30000
MAX_CHAIN = 20
MAX_SIZE = 64 * 1024 * 1024
MAX_TRICKLE = 200              # bytes sent one at a time by /raw

REASONS = {code: phrase for code, (phrase, _) in http.server.BaseHTTPRequestHandler.responses.items()}


# --------------------------------------------------------------------------------------------
# make-certs

def _openssl(*args, cwd):
    result = subprocess.run(["openssl", *args], cwd=cwd, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=120)
    if result.returncode != 0:
        sys.stderr.write(result.stdout.decode(errors="replace"))
        raise SystemExit("openssl %s failed (exit %d)" % (args[0], result.returncode))


def _make_ca(work, name, subject):
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", name + ".key", "-out", name + ".pem", "-days", "3650",
             "-subj", subject,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             "-addext", "subjectKeyIdentifier=hash", cwd=work)


def _make_leaf(work, name, ca, san, days, serial):
    with open(os.path.join(work, name + ".ext"), "w") as ext:
        ext.write("basicConstraints=critical,CA:FALSE\n"
                  "keyUsage=critical,digitalSignature,keyEncipherment\n"
                  "extendedKeyUsage=serverAuth,clientAuth\n"
                  "subjectKeyIdentifier=hash\n"
                  "authorityKeyIdentifier=keyid\n"
                  "subjectAltName=%s\n" % san)
    _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
             "-subj", "/CN=dbrefresh stand-in " + name, cwd=work)
    _openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
             "-set_serial", str(serial), "-days", str(days), "-extfile", name + ".ext",
             "-out", name + ".pem", cwd=work)


def make_certs(directory):
    os.makedirs(directory, exist_ok=True)
    work = tempfile.mkdtemp(prefix=".make-certs-", dir=directory)
    try:
        good_names = "IP:127.0.0.1,DNS:localhost,DNS:%s,DNS:%s" % (CONTENT_HOST, PARENT_HOST)
        kept = [name for name in ("ca.pem", "ca.key")
                if os.path.isfile(os.path.join(directory, name))]
        if len(kept) == 2:
            for name in kept:
                shutil.copyfile(os.path.join(directory, name), os.path.join(work, name))
        else:
            kept = []
            _make_ca(work, "ca", "/CN=dbrefresh test CA")
        _make_ca(work, "untrusted-ca", "/CN=dbrefresh untrusted CA")
        serial = int(time.time() * 1000)
        _make_leaf(work, "server", "ca", good_names, 825, serial + 1)
        _make_leaf(work, "wronghost", "ca", "DNS:wrong-host.invalid", 825, serial + 2)
        _make_leaf(work, "expired", "ca", good_names, -1, serial + 3)
        _make_leaf(work, "untrusted", "untrusted-ca", good_names, 825, serial + 4)
        # Keys first, certificates last, ca.pem at the very end: a reader that sees ca.pem
        # sees the rest.
        names = ["untrusted-ca.key", "untrusted-ca.pem", "ca.key"]
        for leaf in ("server", "wronghost", "expired", "untrusted"):
            names += [leaf + ".key", leaf + ".pem"]
        names.append("ca.pem")
        for name in names:
            if name in kept:
                continue
            os.replace(os.path.join(work, name), os.path.join(directory, name))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("certificates written to %s" % directory)


# --------------------------------------------------------------------------------------------
# serve

class RequestLog:
    def __init__(self, path):
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="utf-8") if path else None

    def write(self, entry):
        if self._file is None:
            return
        line = json.dumps(entry, ensure_ascii=True) + "\n"
        with self._lock:
            self._file.write(line)
            self._file.flush()


class App:
    """What every listener shares."""

    def __init__(self, sheets_path, log):
        self.sheets_path = sheets_path
        self.log = log
        self.ports = set()  # every listener's port, the only tunnel targets
        self._connections = itertools.count(1)
        self._connections_lock = threading.Lock()

    def next_connection(self):
        with self._connections_lock:
            return next(self._connections)

    def sheets(self):
        if not self.sheets_path:
            return {}
        with open(self.sheets_path, "rb") as f:
            return json.loads(f.read().decode("utf-8"))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    block_on_close = False
    request_queue_size = 32

    def __init__(self, port, context, name, app, handler=None):
        self.context = context
        self.listener_name = name
        self.app = app
        self.slots = threading.BoundedSemaphore(MAX_CONNECTIONS)
        super().__init__(("127.0.0.1", port), handler or Handler)

    def server_bind(self):
        # HTTPServer.server_bind would look up the host's name; nothing here needs it.
        socketserver.TCPServer.server_bind(self)
        self.server_name = "127.0.0.1"
        self.server_port = self.server_address[1]

    def get_request(self):
        sock, address = self.socket.accept()
        if self.context is not None:
            # The handshake runs in the connection's own thread (Handler.setup).
            sock = self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, address

    def process_request(self, request, client_address):
        if not self.slots.acquire(blocking=False):
            self.shutdown_request(request)
            return
        super().process_request(request, client_address)

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self.slots.release()

    def handle_error(self, request, client_address):
        pass  # failed handshakes and dropped connections are part of the tests


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = SOCKET_TIMEOUT

    def setup(self):
        self.connection_number = self.server.app.next_connection()
        self.requests_on_connection = 0
        self.request.settimeout(self.timeout)
        if isinstance(self.request, ssl.SSLSocket):
            self.request.do_handshake()
        super().setup()

    def log_message(self, format, *args):
        pass

    # ---- plumbing

    def host_name(self):
        host = self.headers.get("Host", "")
        if host.startswith("["):
            return host[1:host.find("]")] if "]" in host else host
        return host.rsplit(":", 1)[0] if ":" in host else host

    def port(self):
        return self.server.server_port

    def scheme(self):
        return "https" if self.server.context is not None else "http"

    def origin(self, host):
        return "%s://%s:%d" % (self.scheme(), host, self.port())

    def parse_request(self):
        ok = super().parse_request()
        if ok:
            self.requests_on_connection += 1
            headers = {}
            for name, value in self.headers.items():
                headers[name] = headers[name] + ", " + value if name in headers else value
            self.server.app.log.write({
                "host": self.host_name(), "port": self.port(),
                "listener": self.server.listener_name, "connection": self.connection_number,
                "method": self.command, "target": self.path, "version": self.request_version,
                "tls": self.request.version() if isinstance(self.request, ssl.SSLSocket) else "",
                "headers": headers})
        return ok

    def send_raw(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    def answer(self, status, body=b"", reason=None, headers=(), content_type=None,
               chunked=False, nolength=False):
        if reason is None:
            reason = REASONS.get(status, "Unknown")
        lines = ["HTTP/1.1 %d %s" % (status, reason) if reason != "" else "HTTP/1.1 %d" % status]
        if content_type:
            lines.append("Content-Type: " + content_type)
        lines += ["%s: %s" % (name, value) for name, value in headers]
        if chunked:
            lines.append("Transfer-Encoding: chunked")
        elif nolength:
            lines.append("Connection: close")
            self.close_connection = True
        else:
            lines.append("Content-Length: %d" % len(body))
        head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        if chunked:
            out = [head]
            step = 16384
            for offset in range(0, len(body), step):
                piece = body[offset:offset + step]
                out.append(b"%x\r\n" % len(piece) + piece + b"\r\n")
            out.append(b"0\r\n\r\n")
            self.send_raw(b"".join(out))
        else:
            self.send_raw(head + body)
        if nolength:
            self.end_connection(cut=nolength == "cut")

    def end_connection(self, cut=False):
        """Ends a connection whose end is the end of the body: over TLS with close_notify, as a
        sound server does, or (cut) with a bare TCP close that only says the bytes stopped."""
        self.close_connection = True
        if cut or not isinstance(self.request, ssl.SSLSocket):
            return
        try:
            self.request.unwrap()
        except (OSError, ValueError):
            pass

    def html(self, status, text, **kwargs):
        body = ("<!DOCTYPE html><html><head><title>%d</title></head><body><p>%s</p></body></html>"
                % (status, text)).encode("utf-8")
        self.answer(status, body, content_type="text/html; charset=utf-8", **kwargs)

    def not_found(self):
        self.html(404, "Not found")

    # ---- routes

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        path = url.path
        parts = path.split("/")
        if len(parts) == 5 and parts[1] == "spreadsheets" and parts[2] == "d" and parts[4] == "export":
            return self.export(parts[3], query)
        routes = {
            "/echo": self.echo, "/redirect": self.redirect, "/set-cookie": self.set_cookie,
            "/content": self.content, "/stall-headers": self.stall_headers,
            "/stall-body": self.stall_body, "/truncated-body": self.truncated_body,
            "/close": self.close, "/garbage": self.garbage, "/raw": self.raw,
            "/close-if-kept": self.close_if_kept, "/long-header": self.long_header,
        }
        if path in routes:
            return routes[path](query)
        leaf = "/" + path.rsplit("/", 1)[-1]
        if leaf in ("/echo", "/set-cookie"):  # in any folder, for the cookies' paths
            return routes[leaf](query)
        if path.startswith("/status/"):
            return self.status(path[len("/status/"):], query)
        if path.startswith("/chain/"):
            return self.chain(path[len("/chain/"):], url.query, query)
        return self.not_found()

    def export(self, docid, query):
        if query.get("format") != ["csv"] or query.get("id") != [docid] or len(query.get("gid", [])) != 1:
            return self.not_found()
        try:
            sheet = self.server.app.sheets().get(query["gid"][0])
        except (OSError, ValueError) as error:
            return self.html(500, "Cannot read the sheets file: %s" % error)
        if sheet is None:
            return self.html(404, "No such sheet")
        via = sheet.get("redirect_via")
        if via and self.host_name() != via:
            return self.answer(307, b"", headers=[
                ("Location", self.origin(via) + self.path),
                ("Set-Cookie", "SHEETS_BOUNCE=%d; Path=/; Secure; HttpOnly" % int(time.time())),
            ], content_type="text/html; charset=UTF-8")
        if "kept_raw_file" in sheet and self.requests_on_connection > 1:
            with open(sheet["kept_raw_file"], "rb") as f:
                self.send_raw(f.read())
            return self.end_connection(cut=True)
        if "raw_file" in sheet:
            with open(sheet["raw_file"], "rb") as f:
                self.send_raw(f.read())
            return self.end_connection(cut=sheet.get("framing") == "cut")
        if "body_file" in sheet:
            with open(sheet["body_file"], "rb") as f:
                body = f.read()
        else:
            body = sheet.get("body", "").encode("utf-8")
        headers = list(sheet.get("headers", {}).items())
        if sheet.get("gzip", False):
            body = gzip.compress(body)
            if "gzip_size" in sheet:  # a trailer that lies about the size of the data
                body = body[:-4] + struct.pack("<I", int(sheet["gzip_size"]) & 0xFFFFFFFF)
            headers.append(("Content-Encoding", "gzip"))
        status = int(sheet.get("status", 200))
        framing = sheet.get("framing", "length")
        self.answer(status, body, reason=sheet.get("reason"), headers=headers,
                    content_type=sheet.get("content_type", "text/csv; charset=utf-8"),
                    chunked=framing == "chunked",
                    nolength={"close": True, "cut": "cut"}.get(framing, False))

    def do_CONNECT(self):
        if self.server.context is not None:
            return self.html(405, "Not a proxy")
        host, _, port_text = self.path.rpartition(":")
        if host == "proxy-auth.invalid":
            return self.html(407, "Proxy authentication required",
                             headers=[("Proxy-Authenticate", 'Basic realm="standin proxy"')])
        try:
            port = int(port_text)
        except ValueError:
            port = -1
        if host not in ("127.0.0.1", "localhost") or port not in self.server.app.ports:
            return self.html(403, "Only this stand-in's own ports")
        try:
            upstream = socket.create_connection(("127.0.0.1", port), timeout=SOCKET_TIMEOUT)
        except OSError:
            return self.html(502, "Cannot connect")
        self.send_raw(b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.close_connection = True
        client = self.connection

        def pump(source, sink):
            try:
                while True:
                    data = source.recv(65536)
                    if not data:
                        break
                    sink.sendall(data)
            except OSError:
                pass
            for sock in (source, sink):
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        other = threading.Thread(target=pump, args=(upstream, client), daemon=True)
        other.start()
        pump(client, upstream)
        other.join(SOCKET_TIMEOUT)
        upstream.close()

    def echo(self, query):
        body = json.dumps({"method": self.command, "target": self.path,
                           "version": self.request_version, "host": self.host_name(),
                           "headers": [[n, v] for n, v in self.headers.items()]}).encode("utf-8")
        self.answer(200, body, content_type="application/json")

    def status(self, code_text, query):
        try:
            code = int(code_text)
        except ValueError:
            return self.not_found()
        if not 100 <= code <= 999 or code < 200:
            return self.not_found()
        reason = query.get("reason", [None])[0]
        if query.get("noreason") == ["1"]:
            reason = ""
        headers = []
        for item in query.get("h", []):
            name, _, value = item.partition(":")
            headers.append((name.strip(), value.strip()))
        if code == 401:
            headers.append(("WWW-Authenticate", 'Basic realm="standin"'))
        if code == 407:
            headers.append(("Proxy-Authenticate", 'Basic realm="standin"'))
        text = query.get("body", ["Status %d" % code])[0]
        self.html(code, text, reason=reason, headers=headers)

    def redirect(self, query):
        code = int(query.get("code", ["302"])[0])
        headers = [("Set-Cookie", c) for c in query.get("cookie", [])]
        if "location" in query:
            headers.append(("Location", query["location"][0]))
        self.html(code, "Moved", headers=headers)
        if "close_after_ms" in query:
            time.sleep(min(int(query["close_after_ms"][0]), 30000) / 1000)
            self.end_connection()

    def chain(self, rest, raw_query, query):
        try:
            n = int(rest)
        except ValueError:
            return self.not_found()
        if not 0 <= n <= MAX_CHAIN:
            return self.not_found()
        if n == 0:
            return self.answer(200, b"end of chain", content_type="text/plain; charset=utf-8")
        code = int(query.get("code", ["302"])[0])
        style = query.get("style", ["root"])[0]
        suffix = "%d%s" % (n - 1, "?" + raw_query if raw_query else "")
        if style == "relative":
            location = suffix
        elif style == "absolute":
            location = self.origin(self.host_name()) + "/chain/" + suffix
        elif style == "alternate":
            other = "localhost" if self.host_name() == "127.0.0.1" else "127.0.0.1"
            location = self.origin(other) + "/chain/" + suffix
        else:
            location = "/chain/" + suffix
        self.html(code, "Moved", headers=[("Location", location)])

    def set_cookie(self, query):
        headers = [("Set-Cookie", c) for c in query.get("c", [])]
        if "then" in query:
            headers.append(("Location", query["then"][0]))
            return self.html(302, "Moved", headers=headers)
        self.answer(200, b"cookies set", headers=headers, content_type="text/plain; charset=utf-8")

    def content(self, query):
        if "hex" in query:
            body = bytes.fromhex(query["hex"][0])
        elif "size" in query:
            size = min(int(query["size"][0]), MAX_SIZE)
            row = b"1,\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88,abc,,\r\n"
            body = row * (size // len(row)) + b"x" * (size % len(row))  # valid UTF-8
        else:
            body = query.get("text", [""])[0].encode("utf-8")
        headers = []
        encoding = query.get("encoding", [None])[0]
        if encoding is not None:
            if encoding.lower() in ("gzip", "x-gzip"):
                body = gzip.compress(body)
            elif encoding.lower() == "deflate":
                body = zlib.compress(body)
            headers.append(("Content-Encoding", encoding))
        self.answer(200, body, headers=headers,
                    content_type=query.get("content_type", ["text/csv; charset=utf-8"])[0],
                    chunked=query.get("chunked") == ["1"],
                    nolength={"1": True, "cut": "cut"}.get(query.get("nolength", [""])[0], False))

    def _wait(self, query, default):
        ms = min(max(int(query.get("ms", [str(default)])[0]), 0), MAX_STALL_MS)
        time.sleep(ms / 1000.0)

    def stall_headers(self, query):
        self._wait(query, 10000)
        self.answer(200, b"late", content_type="text/plain")

    def stall_body(self, query):
        self.send_raw(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 20\r\n\r\n12345")
        self._wait(query, 10000)
        self.send_raw(b"678901234567890")

    def truncated_body(self, query):
        self.send_raw(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\n0123456789")
        self.close_connection = True

    def raw(self, query):
        data = bytes.fromhex(query.get("hex", [""])[0])
        trickle = min(max(int(query.get("trickle", ["0"])[0]), 0), MAX_TRICKLE)
        pause = min(max(int(query.get("ms", ["0"])[0]), 0), MAX_STALL_MS) / 1000.0
        for offset in range(min(trickle, len(data))):
            self.send_raw(data[offset:offset + 1])
            time.sleep(pause)
        self.send_raw(data[trickle:])
        if query.get("end") != ["keep"]:
            self.end_connection(cut=query.get("end") == ["cut"])

    def close(self, query):
        self.close_connection = True

    def close_if_kept(self, query):
        then = query.get("then", [""])[0]
        if self.requests_on_connection > 1:
            if then == "stop-listening":
                self.server.shutdown()  # waits for the listener's loop, on its own thread
                self.server.socket.close()
            self.send_raw(bytes.fromhex(query.get("hex", [""])[0]))
            if query.get("close") == ["reset"]:
                # The end of the stream, then a reset: what a request meets that comes after it.
                self.request.shutdown(socket.SHUT_WR)
                self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return self.end_connection(cut=query.get("close") in (["cut"], ["reset"]))
        self.answer(200, b"fresh connection", content_type="text/plain; charset=utf-8",
                    nolength={"close": True, "cut": "cut"}.get(then, False))

    def long_header(self, query):
        size = min(max(int(query.get("size", ["0"])[0]), 0), MAX_SIZE)
        self.answer(200, b"a,b", headers=[("X-Long", "x" * size)], content_type="text/csv")

    def garbage(self, query):
        self.send_raw(b"THIS IS NOT HTTP\r\n\r\n")
        self.close_connection = True


class SilentHandler(socketserver.BaseRequestHandler):
    """Takes whatever the client sends and never answers, until the client gives up."""

    def handle(self):
        self.request.settimeout(SILENT_HOLD)
        try:
            while self.request.recv(4096):
                pass
        except OSError:
            pass


def _server_context(certs, name, client_certificate=ssl.CERT_NONE):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(certs, name + ".pem"), os.path.join(certs, name + ".key"))
    if client_certificate != ssl.CERT_NONE:
        context.verify_mode = client_certificate
        context.load_verify_locations(os.path.join(certs, "ca.pem"))
    return context


def _watch_stdin(stop):
    try:
        mode = os.fstat(0).st_mode
    except OSError:
        return
    if not (stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)):
        return

    def watch():
        try:
            while os.read(0, 4096):
                pass
        except OSError:
            pass
        stop.set()

    threading.Thread(target=watch, daemon=True).start()


def serve(args):
    stop = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stop.set())
    app = App(args.sheets, RequestLog(args.log))
    certs = args.certs
    listeners = [
        ("main", args.port, _server_context(
            certs, "server", ssl.CERT_OPTIONAL if args.ask_client_certificate else ssl.CERT_NONE)),
        ("wrong-host", 0, _server_context(certs, "wronghost")),
        ("untrusted", 0, _server_context(certs, "untrusted")),
        ("expired", 0, _server_context(certs, "expired")),
        ("client-cert", 0, _server_context(certs, "server", ssl.CERT_REQUIRED)),
        ("plain", 0, None),
        ("silent", 0, None),
    ]
    servers = []
    for name, port, context in listeners:
        try:
            server = Server(port, context, name, app, SilentHandler if name == "silent" else None)
        except OSError as error:
            sys.stderr.write("standin: cannot listen on 127.0.0.1:%d (%s): %s\n" % (port, name, error))
            os._exit(2)
        servers.append(server)
        app.ports.add(server.server_port)
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2},
                         daemon=True).start()
    lines = ["READY %d" % servers[0].server_port]
    lines += ["LISTENER %s %d" % (s.listener_name, s.server_port) for s in servers[1:]]
    lines.append("END")
    sys.stdout.write("\n".join(lines) + "\n")
    sys.stdout.flush()
    _watch_stdin(stop)
    deadline = time.monotonic() + args.lifetime
    while not stop.is_set():
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            break
        stop.wait(min(remaining, 1.0))
    for server in servers:
        try:
            server.socket.close()
        except OSError:
            pass
    os._exit(0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    certs = commands.add_parser("make-certs", help="write the test certificates")
    certs.add_argument("directory")
    server = commands.add_parser("serve", help="run the stand-in service")
    server.add_argument("--certs", required=True)
    server.add_argument("--port", type=int, default=0)
    server.add_argument("--sheets")
    server.add_argument("--log")
    server.add_argument("--lifetime", type=float, default=600)
    server.add_argument("--ask-client-certificate", action="store_true")
    args = parser.parse_args()
    if args.command == "make-certs":
        make_certs(args.directory)
    else:
        serve(args)


if __name__ == "__main__":
    main()
