# SPDX-License-Identifier: Apache-2.0
"""Trust in the system's roots and what SSL_CERT_FILE and SSL_CERT_DIR
replace, as OpenSSL means them: the file replaces the system's bundle file
and the directory the system's hashed directory, each on its own.

The program runs in a mount namespace where /etc/ssl/certs is a throwaway
directory: one authority there under its hash only (the system's
directory), another only in its ca-certificates.crt (the system's bundle
file), and a third the test names in the environment. Each authority
signed the certificate of its own nginx."""

import os
import shutil
import subprocess
import tempfile
import unittest

import harness
from harness import run
from receiver import Receiver, Reply
from servers import CertificateAuthority, Nginx, require

SYSTEM = "/etc/ssl/certs"
REPLY = b'{"errcode":0,"errmsg":"ok"}'
# Replaces the system's directory for one run of the program, in a mount
# namespace of its own (private: nothing leaves it).
ISOLATE = 'mount --bind "$0" ' + SYSTEM + ' && exec "$@"'


def namespaces_work():
    if harness.WINDOWS or not shutil.which("unshare") or \
            not os.path.isdir(SYSTEM):
        return False
    probe = subprocess.run(["unshare", "-m", "sh", "-c",
                            f"mount --bind /tmp {SYSTEM}"],
                           capture_output=True)
    return probe.returncode == 0


@unittest.skipIf(harness.WINDOWS, "the Windows program trusts the system's "
                 "certificate store, not /etc/ssl/certs")
@unittest.skipUnless(harness.WINDOWS or namespaces_work(),
                     "needs root for a mount namespace (unshare -m)")
class SystemTrust(harness.TestCase):
    @classmethod
    def setUpClass(cls):
        require("nginx", "openssl")
        cls.secret = harness.new_secret()
        cls.temp = tempfile.TemporaryDirectory()
        authorities = {}
        for name in ("directory", "bundle", "named"):
            path = os.path.join(cls.temp.name, name)
            os.mkdir(path)
            authorities[name] = CertificateAuthority(
                path, subject=f"robopost {name} CA")
        cls.named = authorities["named"]
        # The stand-in for /etc/ssl/certs: the bundle is written after the
        # rehash, or it would be hashed into the directory too.
        cls.system = os.path.join(cls.temp.name, "system")
        os.mkdir(cls.system)
        shutil.copy(authorities["directory"].ca,
                    os.path.join(cls.system, "directory-ca.pem"))
        subprocess.run(["openssl", "rehash", cls.system], check=True,
                       capture_output=True)
        shutil.copy(authorities["bundle"].ca,
                    os.path.join(cls.system, "ca-certificates.crt"))
        cls.receiver = Receiver(cls.secret, {
            "/robot/send": Reply(200, REPLY)}).start()
        cls.servers = {name: Nginx(ca, cls.receiver.port).__enter__()
                       for name, ca in authorities.items()}

    @classmethod
    def tearDownClass(cls):
        for server in cls.servers.values():
            server.__exit__()
        cls.receiver.stop()
        cls.temp.cleanup()

    def trusted(self, server, env):
        """Whether the program, with the throwaway system roots and `env`,
        delivers to `server`."""
        config = harness.write_config(self.temp.name,
                                      self.servers[server].url(), self.secret)
        result = run(["-conf", config, "-content", "trust"], env=env,
                     through=["unshare", "-m", "sh", "-c", ISOLATE,
                              self.system])
        if result.status == 0:
            self.assertTrue(result.stdout.endswith(b"\n" + REPLY + b"\n"),
                            result.stdout)
            return True
        self.assertEqual(result.status, 1, result)
        self.assertRegex(result.stdout.decode(), r"\nPost \"[^\n]*\": [^\n]*"
                         r"certificate[^\n]*\n$")
        return False

    def test_what_each_variable_replaces(self):
        named_dir = self.named.hashed_directory()
        cases = [
            # Neither: the system's roots.
            ({}, {"directory": True, "named": False}),
            # The file replaces the system's bundle; its directory stays.
            ({"SSL_CERT_FILE": self.named.ca},
             {"named": True, "directory": True, "bundle": False}),
            # The directory replaces the system's directory; its bundle
            # stays.
            ({"SSL_CERT_DIR": named_dir},
             {"named": True, "directory": False, "bundle": True}),
            # Both: nothing of the system's.
            ({"SSL_CERT_FILE": self.named.ca, "SSL_CERT_DIR": named_dir},
             {"named": True, "directory": False, "bundle": False}),
        ]
        for env, expected in cases:
            for server, trusted in expected.items():
                with self.subTest(env=sorted(env), server=server):
                    self.assertEqual(self.trusted(server, env), trusted)


if __name__ == "__main__":
    harness.main()
