# SPDX-License-Identifier: Apache-2.0
"""The fully static program in an empty root: a chroot, in a mount
namespace of its own, that holds only the program, its configuration,
/etc/hosts, /dev/null and one distribution's trusted roots, laid out as
that distribution lays them out. No C library, no OpenSSL configuration,
no /proc. A program for another processor runs there under its emulator,
copied in (a static one too), never one that reads the host's files. It delivers over http and over https (nginx, by the name
localhost from /etc/hosts) with each layout, and with no roots at all
says where it looked.

In each layout the place the program must find holds the authority that
signed nginx's certificate, and the places it must pass over (a bundle
beside a hashed directory, a directory of bundles) hold another one: a
delivery shows which place was read."""

import os
import shutil
import subprocess
import sys
import tempfile

import harness
from harness import run
from receiver import Receiver, Reply
from servers import CertificateAuthority, Nginx, require

REPLY = b'{"errcode":0,"errmsg":"ok"}'
# Runs "$@" in the root "$0" with /dev/null bound into it; the namespace
# (private: nothing leaves it) ends with the program.
ENTER = 'mount --bind /dev/null "$0/dev/null" && exec chroot "$0" "$@"'
# The program in the root, and the emulator that runs it there, if any.
INSIDE = ["/robopost"]
if harness.EMULATOR:
    INSIDE = ["/" + os.path.basename(harness.EMULATOR[0]), *INSIDE]
NO_ROOTS = ("no trusted roots: none of the directories /etc/ssl/certs, "
            "/etc/pki/ca-trust/extracted/pem/directory-hash, "
            "/var/lib/ca-certificates/openssl, "
            "/etc/ca-certificates/extracted/cadir holds hashed certificates "
            "and none of the bundles /etc/ssl/certs/ca-certificates.crt, "
            "/etc/pki/tls/certs/ca-bundle.crt, "
            "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem, "
            "/etc/ssl/ca-bundle.pem, /etc/ssl/cert.pem exists; SSL_CERT_FILE "
            "or SSL_CERT_DIR names others")


def namespaces_work():
    if not shutil.which("unshare") or not shutil.which("chroot"):
        return False
    probe = subprocess.run(["unshare", "-m", "sh", "-c",
                            "mount --bind /dev/null /dev/null && chroot / true"],
                           capture_output=True)
    return probe.returncode == 0


def subject_hash(certificate):
    return subprocess.run(["openssl", "x509", "-hash", "-noout", "-in",
                           certificate], check=True, capture_output=True,
                          text=True).stdout.strip()


class Layout:
    """Writes files and links into a root."""

    def __init__(self, root, right, wrong):
        self.root = root
        self.right = right  # the authority nginx's certificate is from
        self.wrong = wrong  # another one

    def path(self, name):
        return os.path.join(self.root, name.lstrip("/"))

    def copy(self, source, name):
        os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
        shutil.copy(source, self.path(name))

    def link(self, target, name):
        os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
        os.symlink(target, self.path(name))

    def hashed(self, directory, ca, name):
        """`ca` as NAME in `directory`, and its hash a link to it, as
        `openssl rehash` and update-ca-certificates make them."""
        self.copy(ca, f"{directory}/{name}")
        self.link(name, f"{directory}/{subject_hash(ca)}.0")


def debian(layout):
    # update-ca-certificates: links to the certificates under /usr/share,
    # their hashes, and the bundle of them all; the system's openssl.cnf.
    share = "/usr/share/ca-certificates/local/robopost.crt"
    layout.copy(layout.right.ca, share)
    layout.link(share, "/etc/ssl/certs/robopost.pem")
    layout.link("robopost.pem",
                f"/etc/ssl/certs/{subject_hash(layout.right.ca)}.0")
    layout.copy(layout.wrong.ca, "/etc/ssl/certs/ca-certificates.crt")
    if os.path.isfile("/etc/ssl/openssl.cnf"):
        layout.copy("/etc/ssl/openssl.cnf", "/etc/ssl/openssl.cnf")


def fedora(layout):
    # update-ca-trust: the extracted bundle and hashed directory;
    # /etc/pki/tls/certs holds links to the bundle, and /etc/ssl/certs is a
    # link to that directory of bundles.
    extracted = "/etc/pki/ca-trust/extracted/pem"
    layout.copy(layout.wrong.ca, f"{extracted}/tls-ca-bundle.pem")
    layout.hashed(f"{extracted}/directory-hash", layout.right.ca,
                  "robopost.pem")
    layout.link(f"{extracted}/tls-ca-bundle.pem",
                "/etc/pki/tls/certs/ca-bundle.crt")
    layout.link("/etc/pki/tls/certs", "/etc/ssl/certs")


def alpine(layout):
    # The base image's ca-certificates-bundle: one bundle, /etc/ssl/cert.pem
    # a link to it, no hashed names.
    layout.copy(layout.right.ca, "/etc/ssl/certs/ca-certificates.crt")
    layout.link("certs/ca-certificates.crt", "/etc/ssl/cert.pem")


def rhel_bundle_only(layout):
    # An older Red Hat: the bundle, and no hashed directory anywhere.
    layout.copy(layout.right.ca, "/etc/pki/tls/certs/ca-bundle.crt")
    layout.link("/etc/pki/tls/certs", "/etc/ssl/certs")


def opensuse(layout):
    layout.hashed("/var/lib/ca-certificates/openssl", layout.right.ca,
                  "robopost.pem")
    layout.copy(layout.wrong.ca, "/var/lib/ca-certificates/ca-bundle.pem")
    layout.link("/var/lib/ca-certificates/ca-bundle.pem",
                "/etc/ssl/ca-bundle.pem")
    layout.link("/var/lib/ca-certificates/openssl", "/etc/ssl/certs")


def nothing(layout):
    # Directories where roots would be, holding none.
    os.makedirs(layout.path("/etc/ssl/certs"))
    os.makedirs(layout.path("/etc/pki/tls/certs"))


class EmptyRoot(harness.TestCase):
    @classmethod
    def setUpClass(cls):
        require("nginx", "openssl")
        if not namespaces_work():
            # A suite that cannot run says so (exit 77): scripts/ctest.sh
            # counts it as a failure, not as a pass.
            print("skipped: needs root for a mount namespace and chroot",
                  file=sys.stderr)
            sys.exit(77)
        cls.secret = harness.new_secret()
        cls.temp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.temp.cleanup)
        for name in ("right", "wrong"):
            os.mkdir(os.path.join(cls.temp.name, name))
        cls.right = CertificateAuthority(os.path.join(cls.temp.name, "right"))
        cls.wrong = CertificateAuthority(os.path.join(cls.temp.name, "wrong"),
                                         subject="robopost other CA")
        cls.receiver = Receiver(cls.secret, {
            "/robot/send": Reply(200, REPLY)}).start()
        cls.addClassCleanup(cls.receiver.stop)
        cls.nginx = Nginx(cls.right, cls.receiver.port).__enter__()
        cls.addClassCleanup(cls.nginx.__exit__)

    def make_root(self, name, lay_out):
        root = os.path.join(self.temp.name, "roots", name)
        os.makedirs(os.path.join(root, "etc"))
        os.makedirs(os.path.join(root, "dev"))
        open(os.path.join(root, "dev", "null"), "w").close()
        shutil.copy(harness.BINARY, os.path.join(root, "robopost"))
        if harness.EMULATOR:
            shutil.copy(shutil.which(harness.EMULATOR[0]),
                        os.path.join(root, INSIDE[0].lstrip("/")))
        with open(os.path.join(root, "etc", "hosts"), "w") as file:
            file.write("127.0.0.1 localhost\n")
        lay_out(Layout(root, self.right, self.wrong))
        return root

    def deliver(self, root, webhook):
        """Runs the program in `root` with a configuration for `webhook`,
        with no SSL_CERT_FILE or SSL_CERT_DIR."""
        harness.write_config(root, webhook, self.secret)
        return run(["-m", "sh", "-c", ENTER, root, *INSIDE,
                    "-conf", "/robot.yaml", "-content", "from an empty root"],
                   binary=shutil.which("unshare"), native=True)

    def assertDelivered(self, result, before):
        self.assertEqual(result.status, 0, result)
        self.assertEqual(result.stderr, b"")
        self.assertTrue(result.stdout.endswith(b"\n" + REPLY + b"\n"),
                        result.stdout)
        received = self.receiver.received()[before:]
        self.assertEqual(len(received), 1)
        self.assertTrue(received[0].signature_ok)
        self.assertIn(b'"content":"from an empty root"', received[0].body)

    def test_the_programs_need_no_shared_library(self):
        # Read from the file, not by loading it: the host's ldd calls a
        # program for another processor "not a dynamic executable" too.
        # Neither an interpreter to load it nor a library it needs.
        programs = [harness.BINARY, *(shutil.which(word)
                                      for word in harness.EMULATOR[:1])]
        for program in programs:
            with self.subTest(program=os.path.basename(program)):
                headers = subprocess.run(
                    ["readelf", "--program-headers", "--dynamic", program],
                    check=True, capture_output=True, text=True).stdout
                self.assertIn("LOAD", headers)
                self.assertNotIn("INTERP", headers)
                self.assertNotIn("(NEEDED)", headers)

    def test_each_distributions_layout(self):
        layouts = {"debian": debian, "fedora": fedora, "alpine": alpine,
                   "rhel-bundle-only": rhel_bundle_only,
                   "opensuse": opensuse}
        for name, lay_out in layouts.items():
            root = self.make_root(name, lay_out)
            for webhook in (self.receiver.url(), self.nginx.url()):
                with self.subTest(layout=name, webhook=webhook[:5]):
                    before = len(self.receiver.received())
                    self.assertDelivered(self.deliver(root, webhook), before)

    def test_no_roots_anywhere(self):
        root = self.make_root("nothing", nothing)
        # Plain http needs no roots.
        before = len(self.receiver.received())
        self.assertDelivered(self.deliver(root, self.receiver.url()), before)
        before = len(self.receiver.received())
        address, error = self.assertDeliveryFailed(
            self.deliver(root, self.nginx.url()))
        self.assertEqual(error, f'Post "{address}": {NO_ROOTS}')
        self.assertEqual(self.receiver.received()[before:], [])

    def test_roots_looked_for_when_a_redirect_leads_to_https(self):
        # The first request is plain http and needs no roots; the redirect
        # to https needs them, found then as for a first request, or their
        # absence told for the https address.
        self.receiver.routes["/hop"] = Reply(
            307, b"", [("Location", self.nginx.url())])
        hop = self.receiver.url("/hop?access_token=t")
        root = self.make_root("debian-redirect", debian)
        before = len(self.receiver.received())
        result = self.deliver(root, hop)
        self.assertEqual(result.status, 0, result)
        self.assertTrue(result.stdout.endswith(b"\n" + REPLY + b"\n"),
                        result.stdout)
        received = self.receiver.received()[before:]
        self.assertEqual([r.target.split("?")[0] for r in received],
                         ["/hop", "/robot/send"])
        self.assertIn(b'"content":"from an empty root"', received[1].body)

        root = self.make_root("nothing-redirect", nothing)
        before = len(self.receiver.received())
        _, error = self.assertDeliveryFailed(self.deliver(root, hop))
        self.assertEqual(error, f'Post "{self.nginx.url()}": {NO_ROOTS}')
        self.assertEqual([r.target.split("?")[0]
                          for r in self.receiver.received()[before:]],
                         ["/hop"])

    def test_names_from_hosts_whatever_nsswitch_says(self):
        # nsswitch.conf names only a module that is not there (and would
        # be a shared library): the program reads /etc/hosts regardless.
        def hosts(layout):
            with open(layout.path("/etc/nsswitch.conf"), "w") as file:
                file.write("hosts: mdns4_minimal [NOTFOUND=return] sss\n")
            with open(layout.path("/etc/hosts"), "a") as file:
                file.write("127.0.0.1 robopost-receiver.test\n")
        root = self.make_root("nsswitch", hosts)
        before = len(self.receiver.received())
        webhook = self.receiver.url(host="robopost-receiver.test")
        self.assertDelivered(self.deliver(root, webhook), before)

    def test_the_wrong_authority_is_refused(self):
        # The roots found are used, not merely any: Alpine's layout with
        # another authority's bundle fails the certificate check.
        def other(layout):
            layout.copy(self.wrong.ca, "/etc/ssl/certs/ca-certificates.crt")
        root = self.make_root("other", other)
        address, error = self.assertDeliveryFailed(
            self.deliver(root, self.nginx.url()))
        self.assertRegex(error, r"^Post \"[^\"]*\": .*certificate")


if __name__ == "__main__":
    harness.main()
