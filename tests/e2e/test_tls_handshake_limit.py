# SPDX-License-Identifier: Apache-2.0
"""A server that accepts the connection but never starts TLS: the handshake
gives up after its own 10 seconds instead of waiting without end."""

import tempfile
import time

import harness
from harness import run
from receiver import RawServer


class HandshakeLimit(harness.TestCase):
    def test_silent_tls_server_is_given_up_after_ten_seconds(self):
        secret = harness.new_secret()

        def silent(connection):
            time.sleep(30)

        with tempfile.TemporaryDirectory() as directory, \
                RawServer(silent) as server:
            webhook = f"https://127.0.0.1:{server.port}/robot/send?a=b"
            config = harness.write_config(directory, webhook, secret)
            started = time.monotonic()
            result = run(["-conf", config, "-content", "x"], timeout=40)
            took = time.monotonic() - started
        address, error = self.assertDeliveryFailed(result)
        self.assertEqual(error, f'Post "{address}": TLS handshake timeout')
        self.assertGreaterEqual(took, 9.5)
        self.assertLess(took, 20)


if __name__ == "__main__":
    harness.main()
