# SPDX-License-Identifier: Apache-2.0
"""The connect limit bounds the run when the resolver never answers: in a
network of its own whose nameservers take queries and never reply (a dead
VPN's), the program fails at 30 s with curl's resolving-timeout line and
ends then, however long glibc would go on asking; a configured timeout
ends it sooner, with its own line. Needs root for the
namespaces (isolated_network.py)."""

import re
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import harness
from isolated_network import SILENT_HOST, SilentResolver, namespaces_work

LIMIT = 30.0
# The process's own start and end around the limit; wine and qemu start
# slower.
SLACK = 3.0 if harness.EMULATOR else 1.0
# glibc's defaults (5 s a try, 2 tries) over three nameservers and two
# search domains outlast the limit by half; the largest options it takes
# by four times.
RESOLVERS = {
    "glibc's defaults": "",
    "timeout:30 attempts:5": "timeout:30 attempts:5",
}


class SilentResolverTest(harness.TestCase):
    @classmethod
    def setUpClass(cls):
        if not namespaces_work():
            # A suite that cannot run says so (exit 77): scripts/ctest.sh
            # counts it as a failure, not as a pass.
            print("skipped: needs root for network and mount namespaces",
                  file=sys.stderr)
            sys.exit(77)

    def test_the_run_ends_at_the_connect_limit(self):
        secret = harness.new_secret()

        def deliver(options):
            directory = tempfile.mkdtemp()
            resolver = SilentResolver(directory, options=options)
            config = harness.write_config(
                directory, f"http://{SILENT_HOST}/robot/send?access_token=t",
                secret)
            result = harness.run(
                ["-conf", harness.native_path(config), "-content", "hello"],
                through=resolver.through(), timeout=LIMIT * 5)
            return result, resolver.elapsed()

        # Both at once: each takes the whole limit.
        with ThreadPoolExecutor(len(RESOLVERS)) as pool:
            runs = dict(zip(RESOLVERS, pool.map(deliver, RESOLVERS.values())))
        for name, (result, elapsed) in runs.items():
            with self.subTest(name):
                address, error = self.assertDeliveryFailed(result)
                # curl names the milliseconds it waited: the limit or a
                # few more.
                said = re.fullmatch(
                    re.escape(f'Post "{address}": ') +
                    r"Resolving timed out after (\d+) milliseconds", error)
                self.assertTrue(said, error)
                self.assertGreaterEqual(int(said[1]), LIMIT * 1000)
                self.assertGreaterEqual(elapsed, LIMIT)
                self.assertLessEqual(elapsed, LIMIT + SLACK)

    def test_the_configured_timeout_bounds_the_lookup_too(self):
        secret = harness.new_secret()
        directory = tempfile.mkdtemp()
        resolver = SilentResolver(directory)
        config = harness.write_config(
            directory, f"http://{SILENT_HOST}/robot/send?access_token=t",
            secret)
        with open(config, "a", encoding="utf-8") as file:
            file.write("timeout: 2\n")
        result = harness.run(
            ["-conf", harness.native_path(config), "-content", "hello"],
            through=resolver.through(), timeout=LIMIT * 5)
        address, error = self.assertDeliveryFailed(result)
        self.assertEqual(error, f'Post "{address}": timeout of 2 s reached')
        self.assertGreaterEqual(resolver.elapsed(), 2.0)
        self.assertLessEqual(resolver.elapsed(), 2.0 + SLACK)


if __name__ == "__main__":
    harness.main()
