#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Peak resident memory of one delivery led through nine 307 redirects,
each with a body of N MiB, to a final 200: a redirect's body is dropped as
it arrives, so the peak does not grow with N.

Usage: bench/redirect_memory.py BINARY [SIZE_MIB ...]
The target is 16 MiB whatever N. Needs GNU time (/usr/bin/time).
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading

HOPS = 9  # the tenth request, the most a delivery makes, gets the 200


def serve(listener, size):
    """Answers HOPS requests with a redirect and the next with a 200, on
    as many connections as the client opens."""
    block = bytes(1 << 20)
    hop = 0
    while hop <= HOPS:
        connection, _ = listener.accept()
        with connection:
            while hop <= HOPS:
                data = b""
                while b"\r\n\r\n" not in data:
                    try:
                        chunk = connection.recv(65536)
                    except ConnectionError:
                        chunk = b""
                    if not chunk:
                        break
                    data += chunk
                if b"\r\n\r\n" not in data:
                    break  # the client closed this connection
                # The whole request first: the redirect answers it, not
                # an upload still under way.
                head, _, body = data.partition(b"\r\n\r\n")
                length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
                while length and len(body) < int(length.group(1)):
                    body += connection.recv(65536)
                if hop == HOPS:
                    connection.sendall(b"HTTP/1.1 200 OK\r\n"
                                       b"Content-Length: 4\r\n"
                                       b"Connection: close\r\n\r\ndone")
                    return
                hop += 1
                connection.sendall(b"HTTP/1.1 307 Temporary Redirect\r\n"
                                   b"Location: /hop%d\r\nContent-Length: %d"
                                   b"\r\n\r\n" % (hop, size))
                for _ in range(size >> 20):
                    connection.sendall(block)


def main():
    binary = sys.argv[1]
    sizes = [int(s) for s in sys.argv[2:]] or [1, 100]
    with tempfile.TemporaryDirectory() as tmp:
        for mib in sizes:
            listener = socket.socket()
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            server = threading.Thread(target=serve,
                                      args=(listener, mib << 20))
            server.start()
            config = os.path.join(tmp, "c.yaml")
            with open(config, "w") as f:
                f.write(f'webhook: "http://127.0.0.1:'
                        f'{listener.getsockname()[1]}/robot?t=1"\n'
                        'secret: "bench-secret"\n')
            # GNU time measures it: a child of Python's would count the
            # interpreter it was forked from.
            measured = os.path.join(tmp, "peak")
            run = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", measured,
                                  binary, "-conf", config, "-content", "hi"],
                                 stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
            server.join()
            listener.close()
            with open(measured) as file:
                peak = int(file.read().split()[-1])  # KiB
            done = run.returncode == 0 and run.stdout.endswith(b"\ndone\n")
            print(f"N={mib} MiB peak={peak / 1024:.1f} MiB limit=16 MiB "
                  f"{'ok' if done and peak <= 16 << 10 else 'OVER'}"
                  f"{'' if done else ' (not delivered)'}")


if __name__ == "__main__":
    main()
