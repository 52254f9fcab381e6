# SPDX-License-Identifier: Apache-2.0
"""A network of the test's own: a command runs in a network namespace and a
mount namespace of its own (as root), where only loopback is up and
/etc/resolv.conf is a file the test wrote, naming nameservers that never
answer. Each nameserver is a UDP socket bound to port 53 of a loopback
address and never read: a query to it is taken and left unanswered, as by a
dead VPN's resolver (an address with no socket at all would answer at once
with port-unreachable, which glibc takes as a failure and moves on).

    resolver = SilentResolver(directory, options="timeout:30 attempts:5")
    harness.run(args, through=resolver.through())
    resolver.elapsed()      # seconds the command itself ran

As a script (what `through()` runs, inside the new namespaces):

    isolated_network.py RESOLV_CONF ELAPSED ADDRESS... -- COMMAND...

brings loopback up, binds the silent nameservers at the ADDRESSes, puts
RESOLV_CONF over /etc/resolv.conf, runs COMMAND with the streams it was
given, writes the seconds it ran to the file ELAPSED (the namespaces' own
setting up left out) and exits with its status. Both namespaces end with
it."""

import os
import shutil
import socket
import subprocess
import sys
import time

# Addresses of the silent nameservers: loopback, so that nothing leaves the
# namespace, and not 127.0.0.1, where a test's own servers listen.
NAMESERVERS = ("127.0.0.53", "127.0.0.54", "127.0.0.55")
# A name no /etc/hosts holds, with search domains to try it in as well.
SILENT_HOST = "chat-robot.example"
SEARCH = ("corp.example", "vpn.example")


def namespaces_work() -> bool:
    """True when this process may make network and mount namespaces and
    bring loopback up in them (root)."""
    if not shutil.which("unshare") or not shutil.which("ip"):
        return False
    probe = subprocess.run(["unshare", "--net", "--mount", "sh", "-c",
                            "ip link set lo up && "
                            "mount --bind /dev/null /dev/null"],
                           capture_output=True)
    return probe.returncode == 0


class SilentResolver:
    """A resolv.conf in `directory` naming `nameservers` silent nameservers
    with the search domains SEARCH and the given `options` line (glibc's
    defaults when empty)."""

    def __init__(self, directory, nameservers=3, options=""):
        self.addresses = NAMESERVERS[:nameservers]
        self.path = os.path.join(directory, "resolv.conf")
        self._elapsed = os.path.join(directory, "elapsed")
        lines = [f"nameserver {address}" for address in self.addresses]
        lines.append("search " + " ".join(SEARCH))
        if options:
            lines.append("options " + options)
        with open(self.path, "w") as file:
            file.write("\n".join(lines) + "\n")

    def through(self) -> list[str]:
        """The words that run a command in the isolated network: put them
        before the command (harness.run's `through`)."""
        return [shutil.which("unshare"), "--net", "--mount",
                sys.executable, os.path.abspath(__file__), self.path,
                self._elapsed, *self.addresses, "--"]

    def elapsed(self) -> float:
        """How many seconds the last command run through() took, from its
        start to its end."""
        with open(self._elapsed) as file:
            return float(file.read())


def _enter(resolv_conf, elapsed, addresses, command) -> int:
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    silent = []
    for address in addresses:
        nameserver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        nameserver.bind((address, 53))
        silent.append(nameserver)
    subprocess.run(["mount", "--bind", resolv_conf, "/etc/resolv.conf"],
                   check=True)
    # The nameservers stay bound, unread, until the command has ended.
    start = time.monotonic()
    status = subprocess.run(command).returncode
    with open(elapsed, "w") as file:
        file.write(f"{time.monotonic() - start:.3f}\n")
    for nameserver in silent:
        nameserver.close()
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    split = sys.argv.index("--")
    sys.exit(_enter(sys.argv[1], sys.argv[2], sys.argv[3:split],
                    sys.argv[split + 1:]))
