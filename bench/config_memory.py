#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Peak resident memory of reading a large configuration.

Usage: bench/config_memory.py BINARY [--compare OTHER] [SIZE_MIB ...]

Each configuration holds the webhook (a closed loopback port: the run
signs, fails to connect and ends) and the secret, and SIZE MiB more: as
comment lines, which libyaml reads past, and as one long value of a key
nobody reads, which it copies. The file is a regular file, so its size is
known before it is read: reading it once costs its size. Every program of
the run reads the same files, one after another, so their peaks compare.
"""
import argparse
import os
import subprocess
import tempfile


def write_config(path, mib, kind):
    line = b"# " + b"c" * 77 + b"\n"
    with open(path, "wb") as f:
        f.write(b'webhook: "http://127.0.0.1:9/robot?t=1"\n'
                b'secret: "bench-secret"\n')
        n = mib << 20
        if kind == "value":
            f.write(b"unused: ")
            line = b"v" * 80
        block = line * (1 << 14)
        while n > 0:
            f.write(block[:n])
            n -= len(block)
        f.write(b"\n")


def peak_mib(binary, config):
    proc = subprocess.Popen([binary, "-conf", config, "-content", "x"],
                            stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    _, _, usage = os.wait4(proc.pid, 0)
    return usage.ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--compare", action="append", default=[])
    parser.add_argument("sizes", nargs="*", type=int, default=[256, 1024])
    args = parser.parse_intermixed_args()
    binaries = [args.binary, *args.compare]
    with tempfile.TemporaryDirectory() as tmp:
        config = os.path.join(tmp, "config.yaml")
        for kind in ("comments", "value"):
            for mib in args.sizes:
                write_config(config, mib, kind)
                for binary in binaries:
                    peak = peak_mib(binary, config)
                    print(f"{kind:8} N={mib:5} MiB peak={peak:8.1f} MiB "
                          f"ratio={peak / mib:5.2f}xN  {binary}")


if __name__ == "__main__":
    main()
