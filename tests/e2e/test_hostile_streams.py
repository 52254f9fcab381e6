# SPDX-License-Identifier: Apache-2.0
"""Streams and servers that work against the program: output that cannot be
written, standard descriptors closed at start, an endless configuration
file, a redirect that points nowhere."""

import os
import resource
import subprocess
import tempfile
import threading
import time

import harness
from receiver import RawServer, Receiver, Reply, read_request

ECHO = "传参: ".encode()


def launch(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
           stderr=subprocess.PIPE, close=(), preexec=None):
    """Runs the program with the given streams. `close` names standard
    descriptors to close in the child just before it starts."""
    words, executable = harness.command(args)

    def prepare():
        for fd in close:
            os.close(fd)
        if preexec:
            preexec()

    proc = subprocess.Popen(words, executable=executable, stdin=stdin,
                            stdout=stdout, stderr=stderr,
                            env=harness.program_environment(),
                            preexec_fn=prepare)
    out, err = proc.communicate(timeout=60)
    result = harness.Result(out or b"", err or b"", proc.returncode)
    harness.check_no_secret(result)
    return result


def sanitized() -> bool:
    """True for a program built with AddressSanitizer, which reserves its
    shadow memory beyond any address-space limit and ends the run itself
    when an allocation fails."""
    with open(harness.BINARY, "rb") as binary:
        return b"__asan_init" in binary.read()


class Unwritable(harness.TestCase):
    """A delivery whose output cannot be written still goes out, once, and
    the run fails with the reason on standard error."""

    def setUp(self):
        self.secret = harness.new_secret()
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        self.directory = directory.name
        self.receiver = Receiver(self.secret).start()
        self.addCleanup(self.receiver.stop)
        self.config = harness.write_config(self.directory,
                                           self.receiver.url(), self.secret)

    def assertDeliveredOnce(self):
        [request] = self.receiver.received()
        self.assertTrue(request.signature_ok)

    def assertWriteFailed(self, result, reason, status=1,
                          stream="/dev/stdout"):
        self.assertEqual(result.status, status)
        self.assertTrue(result.stderr.endswith(b"\n"), result.stderr)
        self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
        self.assertSystemError(result.stderr[:-1].decode(),
                               f"write {stream}: ", reason)

    def test_a_full_disk(self):
        with open("/dev/full", "wb") as full:
            result = launch(["-conf", self.config, "-content", "hi"],
                            stdout=full)
        self.assertWriteFailed(result, "No space left on device")
        self.assertDeliveredOnce()

    def test_a_reader_that_went_away(self):
        reader, writer = os.pipe()
        os.close(reader)
        try:
            result = launch(["-conf", self.config, "-content", "hi"],
                            stdout=writer)
        finally:
            os.close(writer)
        self.assertWriteFailed(result, "Broken pipe")
        self.assertDeliveredOnce()

    def test_standard_output_closed_at_start(self):
        # Its number must not go to a socket or file opened later (the
        # reply would be written there), and nothing was printed.
        result = launch(["-conf", self.config, "-content", "hi"], close=[1])
        self.assertWriteFailed(result, "Bad file descriptor")
        self.assertDeliveredOnce()

    def test_a_failed_delivery_stays_a_failure(self):
        def hang_up(connection):
            read_request(connection)
            connection.close()

        with RawServer(hang_up) as server:
            config = harness.write_config(self.directory, server.url(),
                                          self.secret)
            with open("/dev/full", "wb") as full:
                result = launch(["-conf", config, "-content", "hi"],
                                stdout=full)
        self.assertWriteFailed(result, "No space left on device")

    def test_help_that_cannot_be_written_is_no_success(self):
        with open("/dev/full", "wb") as full:
            result = launch(["-h"], stderr=full)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.status, 1)
        result = launch(["-h"], close=[2])
        self.assertEqual(result.status, 1)

    def test_a_refusal_keeps_its_status(self):
        with open("/dev/full", "wb") as full:
            result = launch(["-conf", self.config, "-type", "none",
                             "-content", "hi"], stdout=full)
        self.assertWriteFailed(result, "No space left on device", status=2)
        self.assertEqual(self.receiver.received(), [])

    def test_standard_input_closed_at_start_reads_as_closed(self):
        result = launch(["-conf", self.config], stdin=None, close=[0])
        self.assertEqual(result.status, 1)
        self.assertEqual(result.stderr, b"")
        self.assertTrue(result.stdout.endswith(b"\n"))
        self.assertSystemError(result.stdout[:-1].decode(),
                               "read /dev/stdin: ", "Bad file descriptor")
        self.assertEqual(self.receiver.received(), [])


def full_pipe():
    """A pipe whose writing end is non-blocking (O_NONBLOCK on the open
    file, which a child shares) and already full: the program's first write
    to it finds no room. Returns (reader, writer, what fills it)."""
    reader, writer = os.pipe()
    os.set_blocking(writer, False)
    filler = bytearray()
    piece = b"f" * 4096
    while True:
        try:
            filler += piece[:os.write(writer, piece)]
        except BlockingIOError:
            return reader, writer, bytes(filler)


def read_slowly(reader, process):
    """What `process` wrote into `reader` once it exited, read only after a
    while: the program meets a full pipe for that long."""
    time.sleep(0.3)
    data = bytearray()
    while chunk := os.read(reader, 65536):
        data += chunk
    process.wait(timeout=60)
    return bytes(data)


class NonBlockingStreams(harness.TestCase):
    """A standard stream left non-blocking by whoever shares it (a parent's
    O_NONBLOCK on a pipe) with a slow peer: the program waits for it and
    reads or writes it whole; "not ready yet" is no failure."""

    def setUp(self):
        self.secret = harness.new_secret()
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        # Four times what a pipe holds: it meets a full pipe again and
        # again.
        self.reply = b'{"errcode":0,"errmsg":"' + b"o" * (256 << 10) + b'"}'
        self.receiver = Receiver(self.secret,
                                 default=Reply(body=self.reply)).start()
        self.addCleanup(self.receiver.stop)
        self.config = harness.write_config(directory.name,
                                           self.receiver.url(), self.secret)

    def test_output_to_a_full_pipe_is_written_whole(self):
        # The echo line and the reply on standard output; the help listing
        # on standard error.
        for name, args, status in (
                ("stdout", ["-conf", self.config, "-content", "hi"], 0),
                ("stderr", ["-h"], 0)):
            with self.subTest(name):
                reader, writer, filler = full_pipe()
                streams = {"stdout": subprocess.PIPE,
                           "stderr": subprocess.PIPE, name: writer}
                words, executable = harness.command(args)
                with subprocess.Popen(
                        words, executable=executable,
                        stdin=subprocess.DEVNULL,
                        env=harness.program_environment(),
                        **streams) as process:
                    os.close(writer)
                    written = read_slowly(reader, process)
                    os.close(reader)
                    said_elsewhere = (process.stderr if name == "stdout"
                                      else process.stdout).read()
                self.assertEqual(process.returncode, status, said_elsewhere)
                self.assertTrue(written.startswith(filler))
                if name == "stdout":
                    self.assertEqual(said_elsewhere, b"")
                    echo, reply = written[len(filler):].split(b"\n", 1)
                    self.assertTrue(echo.startswith(ECHO), echo)
                    self.assertEqual(reply, self.reply + b"\n")
                else:
                    self.assertIn(b"-content string", written[len(filler):])
                    self.assertEqual(said_elsewhere, b"")

    def test_input_from_a_slow_non_blocking_pipe_is_read_whole(self):
        reader, writer = os.pipe()
        os.set_blocking(reader, False)
        words, executable = harness.command(["-conf", self.config])
        process = subprocess.Popen(
            words, executable=executable, stdin=reader,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=harness.program_environment())
        os.close(reader)
        # The program finds the pipe empty, then the first line, then the
        # rest, each after a while.
        try:
            for line in (b"first\n", b"second\n"):
                time.sleep(0.3)
                os.write(writer, line)
        except BrokenPipeError:
            pass  # it gave up early: what it said tells why
        os.close(writer)
        out, err = process.communicate(timeout=60)
        self.assertEqual((process.returncode, err), (0, b""), out)
        [request] = self.receiver.received()
        self.assertIn(b'"content":"first\\nsecond"', request.body)


class EndlessConfiguration(harness.TestCase):
    """A configuration file that never ends is read until memory runs out,
    then the run stops like any other unreadable configuration."""

    def test_endless_devices_run_out_of_memory(self):
        if harness.WINDOWS:
            self.skipTest("the limit would bind wine, not the program")
        if sanitized():
            self.skipTest("AddressSanitizer ends a run whose allocation "
                          "fails")
        limit = 2 << 30

        def limit_address_space():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        for device in ("/dev/zero", "/dev/urandom"):
            with self.subTest(device=device):
                result = launch(["-content", "hi", "-conf", device],
                                preexec=limit_address_space)
                self.assertRun(result, b"",
                               f"read {device}: out of memory\n".encode(), 2)


class EmptyLocation(harness.TestCase):
    """A redirect whose Location is empty or blank has nowhere to lead: it
    is the final reply."""

    def test_blank_location_is_the_final_reply(self):
        secret = harness.new_secret()
        for location in (b"", b"   ", b" \t "):
            with self.subTest(location=location):
                requests = []
                lock = threading.Lock()

                def moved(connection):
                    while True:
                        request = read_request(connection)
                        if not request:
                            return
                        with lock:
                            requests.append(request)
                        connection.sendall(
                            b"HTTP/1.1 302 Found\r\nLocation:" + location +
                            b"\r\nContent-Length: 15\r\n\r\nbody-of-the-302")

                with tempfile.TemporaryDirectory() as directory, \
                        RawServer(moved) as server:
                    config = harness.write_config(directory, server.url(),
                                                  secret)
                    result = launch(["-conf", config, "-content", "hi"])
                self.assertEqual(result.status, 0)
                self.assertEqual(result.stderr, b"")
                echo, reply = result.stdout.split(b"\n", 1)
                self.assertTrue(echo.startswith(ECHO))
                self.assertEqual(reply, b"body-of-the-302\n")
                self.assertEqual(len(requests), 1)
                self.assertTrue(requests[0].startswith(b"POST "))


if __name__ == "__main__":
    harness.main()
