# SPDX-License-Identifier: Apache-2.0
"""Replies from servers that misbehave on purpose: encodings never asked
for (printed exactly as they arrived), and gzip streams cut off, damaged or
followed by junk (a failed delivery with its reason, nothing of the partial
text). Over HTTP/1.1 from a raw socket, and over HTTP/2 through nginx.
Servers that refuse a request, or break the connection, in the ways that
tempt a client to send it again: each hop of a delivery is one request."""

import functools
import gzip
import resource
import subprocess
import tempfile
import threading
import zlib

import harness
from harness import run
from receiver import RawServer, read_request
from test_hostile_streams import launch, sanitized
from servers import (DATA, END_STREAM, HTTP_1_1_REQUIRED, REFUSED_STREAM,
                     CertificateAuthority, Http2Connection, Nginx,
                     TlsRawServer, cut_tls, require)

ECHO = "传参: ".encode()
# Text as a robot service sends it, long enough that half its compressed
# stream already decodes to some of it.
TEXT = "".join(f'{{"errcode":{i % 5},"errmsg":"总结 ok <b>{i}</b>"}}\n'
               for i in range(400)).encode()
GZIP = gzip.compress(TEXT)
ZEROS = 64 << 20  # a large run that compresses to a few kilobytes

CUT_OFF = b"gzip: the reply ends inside its compressed stream"
CHECKSUM = b"gzip: the reply's checksum does not match"
TRAILING = b"gzip: bytes after the end of the compressed reply"
HEADER_CHECKSUM = b"gzip: the reply's header checksum does not match"


@functools.cache
def zstd_of_zeros():
    data = subprocess.run(["zstd", "-19", "-c"], input=bytes(ZEROS),
                          stdout=subprocess.PIPE, check=True).stdout
    assert len(data) < 64 << 10
    return data


def with_bad_crc(stream):
    return stream[:-8] + bytes([stream[-8] ^ 1]) + stream[-7:]


def with_bad_header_crc(stream):
    """`stream` (one member, no header flags) with a header CRC (FHCRC) that
    does not match its header."""
    header = stream[:3] + bytes([stream[3] | 0x02]) + stream[4:10]
    wrong = (zlib.crc32(header) & 0xffff) ^ 1
    return header + wrong.to_bytes(2, "little") + stream[10:]


def chunked(body, size=1000):
    out = b""
    for at in range(0, len(body), size):
        piece = body[at:at + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return out + b"0\r\n\r\n"


def render(headers, body, framing="length"):
    """A 200 with `headers` and `body`, framed by its Content-Length, by
    closing the connection, or in chunks."""
    head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
    for name, value in headers:
        head += name.encode() + b": " + value.encode() + b"\r\n"
    if framing == "length":
        head += b"Content-Length: %d\r\n" % len(body)
    elif framing == "chunked":
        head += b"Transfer-Encoding: chunked\r\n"
        body = chunked(body)
    return head + b"Connection: close\r\n\r\n" + body


def send_and_close(connection, reply):
    connection.sendall(reply)
    connection.shutdown(2)
    connection.close()


class ReplyChecks:
    def assertPrinted(self, result, webhook, body):
        """The echo line, then `body` exactly, exit 0."""
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.status, 0, result.stdout[-300:])
        echo, _, reply = result.stdout.partition(b"\n")
        self.assertTrue(echo.startswith(ECHO + webhook.encode() +
                                        b"&timestamp="), echo)
        # Compared by hand: a 64 MiB difference must not be printed.
        self.assertEqual(len(reply), len(body) + 1)
        self.assertTrue(reply == body + b"\n", reply[:200])

    def assertFailed(self, result, webhook, reason):
        """The echo line and one line with `reason`, exit 1: nothing of
        the reply's text."""
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.status, 1, result.stdout[-300:])
        lines = result.stdout.split(b"\n")
        self.assertEqual(len(lines), 3, result.stdout[-300:])
        echo, line, end = lines
        self.assertTrue(echo.startswith(ECHO + webhook.encode() +
                                        b"&timestamp="), echo)
        self.assertEqual(line, reason)
        self.assertEqual(end, b"")


class HostileReplies(ReplyChecks, harness.TestCase):
    @classmethod
    def setUpClass(cls):
        require("zstd")

    def setUp(self):
        self.secret = harness.new_secret()
        self.directory = tempfile.TemporaryDirectory()
        self.addCleanup(self.directory.cleanup)

    def exchange(self, headers, body, framing="length"):
        """Sends a message to a server that answers with `render`'s reply;
        the webhook and the run's result."""
        reply = render(headers, body, framing)

        def handle(connection):
            read_request(connection)
            send_and_close(connection, reply)

        with RawServer(handle) as server:
            webhook = server.url()
            config = harness.write_config(self.directory.name, webhook,
                                          self.secret)
            return webhook, run(["-conf", config, "-content", "hello"])

    def test_encodings_never_asked_for_are_printed_as_they_came(self):
        double = gzip.compress(GZIP)
        # (case, headers, body on the wire, its framing, what is printed)
        cases = [
            ("zstd of 64 MiB of zeros", [("Content-Encoding", "zstd")],
             zstd_of_zeros(), "length", zstd_of_zeros()),
            ("deflate", [("Content-Encoding", "deflate")],
             zlib.compress(TEXT), "length", zlib.compress(TEXT)),
            ("x-gzip", [("Content-Encoding", "x-gzip")], GZIP, "length",
             GZIP),
            ("gzip twice in one line", [("Content-Encoding", "gzip, gzip")],
             double, "length", double),
            ("gzip twice in two lines", [("Content-Encoding", "gzip"),
                                         ("Content-Encoding", "gzip")],
             double, "length", double),
            # The chunks are taken apart, the gzip is not.
            ("gzip as a transfer coding",
             [("Transfer-Encoding", "gzip, chunked")], chunked(GZIP),
             "close", GZIP),
        ]
        for name, headers, body, framing, printed in cases:
            with self.subTest(name):
                webhook, result = self.exchange(headers, body, framing)
                self.assertPrinted(result, webhook, printed)

    def test_a_gzip_reply_is_decoded(self):
        cases = [
            ("by length", "gzip", GZIP, "length"),
            ("by close", "gzip", GZIP, "close"),
            ("in chunks", "gzip", GZIP, "chunked"),
            ("letter case and blanks aside", "  GZip\t", GZIP, "length"),
            ("two members", "gzip",
             gzip.compress(TEXT[:1000]) + gzip.compress(TEXT[1000:]),
             "length"),
            ("empty", "gzip", b"", "length"),
        ]
        for name, encoding, body, framing in cases:
            with self.subTest(name):
                webhook, result = self.exchange(
                    [("Content-Encoding", encoding)], body, framing)
                self.assertPrinted(result, webhook, TEXT if body else b"")

    def test_a_broken_gzip_reply_fails(self):
        half = GZIP[:len(GZIP) // 2]
        cases = [
            ("half, by length", half, "length", CUT_OFF),
            ("half, by close", half, "close", CUT_OFF),
            ("half, in chunks", half, "chunked", CUT_OFF),
            ("without its trailer", GZIP[:-8], "length", CUT_OFF),
            ("checksum", with_bad_crc(GZIP), "length", CHECKSUM),
            ("junk after it", GZIP + b"JUNK", "length", TRAILING),
            ("junk after it, by close", GZIP + b"\n", "close", TRAILING),
            ("a second member cut in its header", GZIP + GZIP[:6], "length",
             CUT_OFF),
            ("a second member's header checksum",
             GZIP + with_bad_header_crc(GZIP), "length", HEADER_CHECKSUM),
        ]
        for name, body, framing, reason in cases:
            with self.subTest(name):
                webhook, result = self.exchange(
                    [("Content-Encoding", "gzip")], body, framing)
                self.assertFailed(result, webhook, reason)


class HostileRepliesOverHttp2(ReplyChecks, harness.TestCase):
    """nginx passes the upstream's bytes and Content-Encoding on untouched
    (it decodes nothing itself), over HTTP/2 to the program."""

    @classmethod
    def setUpClass(cls):
        require("nginx", "openssl", "zstd")
        cls.secret = harness.new_secret()
        cls.temp = tempfile.TemporaryDirectory()
        cls.ca = CertificateAuthority(cls.temp.name)
        half = GZIP[:len(GZIP) // 2]
        replies = {
            "/zstd": ([("Content-Encoding", "zstd")], zstd_of_zeros(),
                      "length"),
            "/gzip": ([("Content-Encoding", "gzip")], GZIP, "length"),
            "/half": ([("Content-Encoding", "gzip")], half, "length"),
            "/half-close": ([("Content-Encoding", "gzip")], half, "close"),
            "/junk": ([("Content-Encoding", "gzip")], GZIP + b"JUNK",
                      "length"),
        }

        def route(connection):
            request = read_request(connection)
            path = request.split(b" ", 2)[1].split(b"?")[0].decode()
            send_and_close(connection, render(*replies[path]))

        cls.upstream = RawServer(route).__enter__()
        cls.nginx = Nginx(cls.ca, cls.upstream.port).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.nginx.__exit__()
        cls.upstream.__exit__()
        cls.temp.cleanup()

    def send(self, path):
        webhook = self.nginx.url(path + "?access_token=t")
        config = harness.write_config(self.temp.name, webhook, self.secret)
        return webhook, run(["-conf", config, "-content", "over h2"],
                            env={"SSL_CERT_FILE": self.ca.ca})

    def test_each_reply_over_http2(self):
        cases = [
            ("/zstd", self.assertPrinted, zstd_of_zeros()),
            ("/gzip", self.assertPrinted, TEXT),
            ("/half", self.assertFailed, CUT_OFF),
            ("/half-close", self.assertFailed, CUT_OFF),
            ("/junk", self.assertFailed, TRAILING),
        ]
        for path, check, expected in cases:
            with self.subTest(path):
                webhook, result = self.send(path)
                check(result, webhook, expected)
        # nginx logs a request once it is done: the first one is by now.
        self.assertTrue(self.nginx.log()[0].startswith("HTTP/2.0 POST /"),
                        self.nginx.log())


def read_head(connection) -> bytes:
    """An HTTP/1.1 request's head alone (its body may never come)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = connection.recv(65536)
        if not chunk:
            break
        data += chunk
    return data.partition(b"\r\n\r\n")[0]


class Requests:
    """The requests a server received, in order, from all its threads."""

    def __init__(self):
        self._lock = threading.Lock()
        self.seen = []

    def add(self, what) -> int:
        """Records `what`; the number of requests before it."""
        with self._lock:
            self.seen.append(what)
            return len(self.seen) - 1


class MisbehavingServers(harness.TestCase):
    """Deliveries to servers of a test's making, over TLS with a CA made
    for the class."""

    @classmethod
    def setUpClass(cls):
        require("openssl")
        cls.temp = tempfile.TemporaryDirectory()
        cls.ca = CertificateAuthority(cls.temp.name)

    @classmethod
    def tearDownClass(cls):
        cls.temp.cleanup()

    def setUp(self):
        self.secret = harness.new_secret()

    def deliver(self, server, content=b"hello"):
        """Runs a delivery of `content` (piped) to `server`: the webhook
        and the run's result."""
        with server:
            webhook = server.url()
            config = harness.write_config(self.temp.name, webhook,
                                          self.secret)
            return webhook, run(["-conf", config], input_bytes=content,
                                env={"SSL_CERT_FILE": self.ca.ca})


class OneRequestPerHop(MisbehavingServers):
    """A server that refuses a request, or a connection that breaks, after
    the request went out: the delivery fails with the reason, and the
    server has had each hop's request exactly once."""

    LARGE = b"x" * 2_000_000  # more than any window or upload buffer

    def assertFailedWith(self, result, reason, hop=None):
        """Failed with `Post "ADDRESS": reason`, ADDRESS the signed one or
        `hop`'s."""
        address, line = self.assertDeliveryFailed(result)
        self.assertEqual(line, f'Post "{hop or address}": {reason}')

    def test_a_refused_http2_stream_is_not_sent_again(self):
        refused = ("the server refused the request before processing it "
                   "(HTTP/2 REFUSED_STREAM); not sent again")
        http11 = ("the server asks for HTTP/1.1 (HTTP_1_1_REQUIRED); not "
                  "sent again")
        # (case, message, read its body before refusing, how, reason)
        cases = [
            ("REFUSED_STREAM after the whole body", b"hello", True,
             REFUSED_STREAM, refused),
            ("REFUSED_STREAM at the headers", self.LARGE, False,
             REFUSED_STREAM, refused),
            # Streams above the last one a GOAWAY names were never
            # processed; libcurl takes it as a broken connection.
            ("GOAWAY with last stream 0", b"hello", True, "goaway",
             "Error in the HTTP2 framing layer"),
            ("HTTP_1_1_REQUIRED after the whole body", b"hello", True,
             HTTP_1_1_REQUIRED, http11),
            ("HTTP_1_1_REQUIRED at the headers", self.LARGE, False,
             HTTP_1_1_REQUIRED, http11),
        ]
        for name, content, whole, how, reason in cases:
            with self.subTest(name):
                requests = Requests()

                def handle(connection, protocol):
                    if protocol != "h2":
                        # A resend over HTTP/1.1: answered, so that a
                        # client that resends has a reply to print. A
                        # connection that closes unused sent nothing.
                        head = read_head(connection)
                        if not head:
                            return
                        requests.add(("http/1.1", head))
                        connection.sendall(
                            b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n"
                            b"Connection: close\r\n\r\nresent")
                        return
                    h2 = Http2Connection(connection)
                    stream, has_body = h2.read_request_head()
                    body = h2.read_body(stream) if whole and has_body else None
                    requests.add(("h2", body))
                    if how == "goaway":
                        h2.go_away(0)
                    else:
                        h2.reset(stream, how)
                    h2.drain()

                _, result = self.deliver(TlsRawServer(self.ca, handle),
                                         content)
                self.assertFailedWith(result, reason)
                self.assertEqual(len(requests.seen), 1, requests.seen)
                self.assertEqual(requests.seen[0][0], "h2")

    def test_a_redirect_target_that_hangs_up_gets_one_request(self):
        # Each request after the first is read whole, then the connection
        # closes without a byte of reply.
        def http1(connection):
            while True:
                request = read_request(connection)
                if not request:
                    return
                if requests.add(request) > 0:
                    connection.close()
                    return
                connection.sendall(b"HTTP/1.1 307 Temporary Redirect\r\n"
                                   b"Location: /second?x=1\r\n"
                                   b"Content-Length: 0\r\n\r\n")

        def http2(connection, protocol):
            h2 = Http2Connection(connection)
            while True:
                stream, _ = h2.read_request_head()
                h2.read_body(stream)
                if requests.add(stream) > 0:
                    connection.close()
                    return
                h2.send_headers(stream, [(":status", "307"),
                                         ("location", "/second?x=1"),
                                         ("content-length", "0")],
                                end_stream=True)

        cases = [
            ("HTTP/1.1", lambda: RawServer(http1),
             "Empty reply from server"),
            ("HTTP/2", lambda: TlsRawServer(self.ca, http2, ("h2",)),
             None),
        ]
        for name, server, reason in cases:
            with self.subTest(name):
                requests = Requests()
                server = server()
                _, result = self.deliver(server, b"hello")
                hop = server.url("/second?x=1")
                address, line = self.assertDeliveryFailed(result)
                self.assertTrue(line.startswith(f'Post "{hop}": '), line)
                if reason:
                    self.assertEqual(line, f'Post "{hop}": {reason}')
                self.assertEqual(len(requests.seen), 2, requests.seen)



class WhatDecidesTheReply(MisbehavingServers):
    """Only a reply's header block decides whether it leads on; a redirect
    that does is followed whatever its body, which is never decoded, kept
    or printed; a reply ended by the close of an https connection is whole
    only when the server said so (TLS close_notify)."""

    def assertPrinted(self, result, text):
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.status, 0, result.stdout)
        echo, _, reply = result.stdout.partition(b"\n")
        self.assertTrue(echo.startswith(ECHO), echo)
        self.assertEqual(reply, text + b"\n")

    @staticmethod
    def http1(first, then=b"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n"
                            b"Connection: close\r\n\r\nfollowed"):
        """A server that answers its first request with `first` and every
        later one with `then`; the requests it had."""
        requests = Requests()

        def handle(connection):
            request = read_request(connection)
            if request:
                number = requests.add(request.split(b"\r\n")[0])
                connection.sendall(first if number == 0 else then)
            connection.close()
        return requests, RawServer(handle)

    def http2(self, first, window=True):
        """A server that speaks HTTP/2 only; `first(h2, stream)` answers
        the first request, a 200 "followed" every later one. The requests
        it had, the connection of the first, the server."""
        requests = Requests()
        first_connection = []

        def handle(connection, protocol):
            # Only the first connection may be short of window.
            h2 = Http2Connection(connection,
                                 window=window or bool(first_connection))
            try:
                while True:
                    stream, has_body = h2.read_request_head()
                    if requests.add(stream) == 0:
                        first_connection.append(h2)
                        first(h2, stream)
                        continue
                    if has_body:
                        h2.read_body(stream)
                    h2.send_headers(stream, [(":status", "200")])
                    h2.send_data(stream, b"followed")
            except ConnectionError:
                pass
        return requests, first_connection, TlsRawServer(self.ca, handle,
                                                        ("h2",))

    def test_a_location_in_the_trailer_is_not_followed(self):
        def trailing_location(h2, stream):
            h2.read_body(stream)
            h2.send_headers(stream, [(":status", "302")])
            h2.send_data(stream, b"final", end_stream=False)
            h2.send_headers(stream, [("location", "/elsewhere")],
                            end_stream=True)

        cases = [
            ("HTTP/1.1 chunked trailer", lambda: self.http1(
                b"HTTP/1.1 302 Found\r\nTransfer-Encoding: chunked\r\n"
                b"Trailer: Location\r\nConnection: close\r\n\r\n"
                b"5\r\nfinal\r\n0\r\nLocation: /elsewhere\r\n\r\n")),
            ("HTTP/2 trailing HEADERS",
             lambda: self.http2(trailing_location)[::2]),
        ]
        for name, make in cases:
            with self.subTest(name):
                requests, server = make()
                _, result = self.deliver(server)
                self.assertPrinted(result, b"final")
                self.assertEqual(len(requests.seen), 1, requests.seen)

    def test_a_redirect_body_is_never_decoded(self):
        not_gzip = b"this is not gzip at all"

        def marked_gzip(h2, stream):
            h2.read_body(stream)
            h2.send_headers(stream, [(":status", "307"),
                                     ("location", "/next"),
                                     ("content-encoding", "gzip")])
            h2.send_data(stream, not_gzip)

        cases = [
            ("HTTP/1.1", lambda: self.http1(
                b"HTTP/1.1 307 Temporary Redirect\r\nLocation: /next\r\n"
                b"Content-Encoding: gzip\r\nContent-Length: %d\r\n"
                b"Connection: close\r\n\r\n" % len(not_gzip) + not_gzip)),
            ("HTTP/2", lambda: self.http2(marked_gzip)[::2]),
        ]
        for name, make in cases:
            with self.subTest(name):
                requests, server = make()
                _, result = self.deliver(server)
                self.assertPrinted(result, b"followed")
                self.assertEqual(len(requests.seen), 2, requests.seen)

    def test_a_redirect_body_larger_than_memory_is_followed(self):
        if harness.WINDOWS:
            self.skipTest("the limit would bind wine, not the program")
        if sanitized():
            self.skipTest("AddressSanitizer reserves more address space "
                          "than the limit")
        size = 768 << 20  # more than the program may map in all
        limit = 512 << 20

        def handle(connection):
            request = read_request(connection)
            if not request:
                return
            if requests.add(request.split(b"\r\n")[0]) == 0:
                connection.sendall(b"HTTP/1.1 307 Temporary Redirect\r\n"
                                   b"Location: /next\r\nContent-Length: "
                                   b"%d\r\n\r\n" % size)
                block = bytes(1 << 20)
                for _ in range(size >> 20):
                    connection.sendall(block)
            else:
                connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 8"
                                   b"\r\nConnection: close\r\n\r\n"
                                   b"followed")
            connection.close()

        requests = Requests()
        with RawServer(handle) as server:
            config = harness.write_config(self.temp.name, server.url(),
                                          self.secret)
            result = launch(["-conf", config, "-content", "hi"],
                            preexec=lambda: resource.setrlimit(
                                resource.RLIMIT_AS, (limit, limit)))
        self.assertPrinted(result, b"followed")
        self.assertEqual(len(requests.seen), 2, requests.seen)

    def test_an_early_redirect_abandons_its_upload(self):
        # The server grants no window beyond the default, so the 2 MB body
        # is still going out when the redirect comes. The abandoned stream
        # must not end as if its body were whole: libcurl closes the
        # connection (the RST_STREAM it queues for the stream is never
        # sent), and the redirect is followed at once.
        def early(h2, stream):
            h2.send_headers(stream, [(":status", "307"),
                                     ("location", "/next"),
                                     ("content-length", "0")],
                            end_stream=True)

        requests, first, server = self.http2(early, window=False)
        _, result = self.deliver(server, b"x" * 2_000_000)
        self.assertPrinted(result, b"followed")
        self.assertEqual(len(requests.seen), 2, requests.seen)
        ends = [flags & END_STREAM for kind, flags, stream, _
                in first[0].frames if stream == 1 and kind == DATA]
        self.assertFalse(any(ends), first[0].frames)

    def test_an_https_reply_ended_by_a_cut_connection_fails(self):
        text = b"x" * 1012
        cut = ("the server closed the connection without TLS close_notify: "
               "the reply may be cut short").encode()

        def unframed(closing, body, length=b""):
            def handle(connection, protocol):
                read_request(connection)
                connection.sendall(b"HTTP/1.1 200 OK\r\n" + length +
                                   b"Content-Type: text/plain\r\n\r\n" +
                                   body)
                closing(connection)
            return TlsRawServer(self.ca, handle, ("http/1.1",))

        def notify(connection):
            # close_notify, then the close, without waiting for the
            # client's own close_notify (unwrap() would).
            connection.settimeout(1)
            try:
                connection.unwrap()
            except OSError:
                pass
            connection.close()

        # (case, server, outcome: what is printed or the failure line,
        # whether wine can show it: its Schannel passes a close_notify on
        # as a bare close)
        cases = [
            ("unframed, cut", unframed(cut_tls, text[:500]), cut, True),
            ("unframed, closed with close_notify", unframed(notify, text),
             text, False),
            ("framed, whole, cut after it",
             unframed(cut_tls, text, b"Content-Length: 1012\r\n"), text,
             True),
        ]
        for name, server, outcome, under_wine in cases:
            with self.subTest(name):
                if harness.WINDOWS and not under_wine:
                    self.skipTest("wine's Schannel reports a close_notify "
                                  "as a bare close")
                _, result = self.deliver(server)
                if outcome is cut:
                    self.assertEqual(result.status, 1, result.stdout)
                    self.assertEqual(result.stdout.split(b"\n")[1:],
                                     [cut, b""])
                    self.assertEqual(result.stderr, b"")
                else:
                    self.assertPrinted(result, outcome)


if __name__ == "__main__":
    harness.main()
