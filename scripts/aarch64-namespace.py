# SPDX-License-Identifier: Apache-2.0
"""Runs a command where aarch64 programs run as if the machine were one: in
a user and mount namespace of its own (users and groups 0-65535 mapped to
the same ones outside, so a root there has its users), with a private
binfmt_misc in which qemu-aarch64-static runs every aarch64 program. The
F flag opens the emulator once, here, so it runs them inside any chroot
without being there. The machine's own binfmt_misc is never touched.

usage: python3 aarch64-namespace.py COMMAND [ARGUMENT...]   (as root)
Exits with COMMAND's status."""

import ctypes
import os
import shutil
import sys

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
BINFMT = "/proc/sys/fs/binfmt_misc"
# An aarch64 ELF executable or shared object, as Debian's qemu-user-static
# registers it.
MAGIC = (r"\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00"
         r"\x02\x00\xb7\x00")
MASK = (r"\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff"
        r"\xfe\xff\xff\xff")


def fail(text):
    print(f"aarch64-namespace: {text}", file=sys.stderr)
    sys.exit(1)


def main():
    if len(sys.argv) < 2:
        print(__doc__.split("\n\n")[-1], file=sys.stderr)
        sys.exit(2)
    emulator = shutil.which("qemu-aarch64-static")
    if not emulator:
        fail("qemu-aarch64-static is needed (scripts/bootstrap.sh)")
    libc = ctypes.CDLL(None, use_errno=True)
    unshared_read, unshared_write = os.pipe()
    mapped_read, mapped_write = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(unshared_read)
        os.close(mapped_write)
        if libc.unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0:
            fail(f"unshare: {os.strerror(ctypes.get_errno())}")
        os.write(unshared_write, b"u")
        os.close(unshared_write)
        if os.read(mapped_read, 1) != b"m":
            os._exit(1)
        # Nothing mounted here reaches the machine's own mounts.
        if libc.mount(b"none", b"/", None, 0x40000 | 0x4000, None) != 0:
            fail(f"making / private: {os.strerror(ctypes.get_errno())}")
        if libc.mount(b"binfmt_misc", BINFMT.encode(), b"binfmt_misc", 0,
                      None) != 0:
            fail(f"mounting a binfmt_misc of its own: "
                 f"{os.strerror(ctypes.get_errno())} (Linux 6.7 or later)")
        with open(f"{BINFMT}/register", "w") as register:
            register.write(f":qemu-aarch64:M::{MAGIC}:{MASK}:{emulator}:F")
        os.execvp(sys.argv[1], sys.argv[1:])
    os.close(unshared_write)
    os.close(mapped_read)
    if os.read(unshared_read, 1) == b"u":
        for name in ("uid_map", "gid_map"):
            with open(f"/proc/{child}/{name}", "w") as mapping:
                mapping.write("0 0 65536\n")
        os.write(mapped_write, b"m")
    os.close(mapped_write)
    _, status = os.waitpid(child, 0)
    sys.exit(os.waitstatus_to_exitcode(status))


if __name__ == "__main__":
    main()
