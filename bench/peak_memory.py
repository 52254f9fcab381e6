#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Peak resident memory of one piped delivery of N bytes of 80-byte lines.

Usage: bench/peak_memory.py BINARY [SIZE_MIB ...]
The webhook points at a closed loopback port, so the run holds content and
body, signs, fails to connect and ends: the peak is what gathering and
encoding hold. The target is 2.2 x N + 16 MiB.
"""
import os
import resource
import subprocess
import sys
import tempfile


def main():
    binary = sys.argv[1]
    sizes = [int(s) for s in sys.argv[2:]] or [64, 256, 1024]
    with tempfile.TemporaryDirectory() as tmp:
        config = os.path.join(tmp, "c.yaml")
        with open(config, "w") as f:
            f.write('webhook: "http://127.0.0.1:9/robot?t=1"\n'
                    'secret: "bench-secret"\n')
        line = b"x" * 79 + b"\n"
        for mib in sizes:
            n = mib << 20
            proc = subprocess.Popen([binary, "-conf", config],
                                    stdin=subprocess.PIPE,
                                    stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            block = line * (1 << 14)
            left = n
            while left > 0:
                chunk = block[:left]
                proc.stdin.write(chunk)
                left -= len(chunk)
            proc.stdin.close()
            proc.wait()
            # The largest ru_maxrss of the children so far, in KiB: give
            # the sizes in ascending order so each reading is its own.
            peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
            limit = 2.2 * n / 1024 + 16 * 1024
            print(f"N={mib} MiB peak={peak / 1024:.1f} MiB "
                  f"limit={limit / 1024:.1f} MiB "
                  f"ratio={peak * 1024 / n:.3f}xN "
                  f"{'ok' if peak <= limit else 'OVER'}")


if __name__ == "__main__":
    main()
