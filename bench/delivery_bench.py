"""robopost against curl, measured in one run with hyperfine.

Both post the same JSON body to the same kind of signed address on a local
nginx that answers at once: a small message over http and over https (both
trusting one throwaway CA: robopost through SSL_CERT_FILE, curl through
--cacert), 256 MiB of 80-byte ASCII lines piped into robopost against
`curl --data-binary @file`, and (with --corpus) 256 MiB of the realistic mix
of bench/mixed_corpus.h (ASCII words, Chinese words, characters JSON
escapes) the same way, curl sending the very body robopost sends. Prints the
medians, their ratios and robopost's peak memory, and exits 1 when a target
is missed: small within 1.2x of curl, ASCII lines within 1.5x, the mix within
1.2x; peak memory of the ASCII run under 2.2 x N + 16 MiB, of the mix under
1.1 x N + 16 MiB.

usage: delivery_bench.py ROBOPOST [--runs N] [--large-only] [--keep]
                         [--corpus MIXED_CORPUS [--mixed-only]
                          [--compare OTHER_ROBOPOST]]
--compare puts another build's robopost into the same hyperfine run of the
mix (to measure a change before and after). Needs:
BOOTSTRAP_EXTRA="hyperfine curl libnginx-mod-http-echo" scripts/bootstrap.sh
"""

import json
import os
import random
import shutil
import string
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests",
                                "e2e"))
from servers import (CertificateAuthority, await_port, free_port,  # noqa: E402
                     stop_process)

REPLY = '{"errcode":0,"errmsg":"ok"}'
LARGE_BYTES = 256 << 20
LINE = 80
ECHO_MODULE = "/usr/lib/nginx/modules/ngx_http_echo_module.so"


def nginx(directory, ca):
    http_port, https_port = free_port(), free_port()
    temp = os.path.join(directory, "temp")
    os.makedirs(temp)
    config = os.path.join(directory, "nginx.conf")
    with open(config, "w") as file:
        file.write(f"""
load_module {ECHO_MODULE};
error_log {directory}/error.log warn;
pid {directory}/nginx.pid;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {temp}/body;
  proxy_temp_path {temp}/proxy;
  fastcgi_temp_path {temp}/fastcgi;
  uwsgi_temp_path {temp}/uwsgi;
  scgi_temp_path {temp}/scgi;
  client_max_body_size 0;
  server {{
    listen 127.0.0.1:{http_port};
    listen 127.0.0.1:{https_port} ssl http2;
    ssl_certificate {ca.certificate};
    ssl_certificate_key {ca.key};
    # The reply waits for the whole body, as a real service's would.
    location / {{ echo_read_request_body; echo -n '{REPLY}'; }}
  }}
}}
""")
    process = subprocess.Popen(
        [shutil.which("nginx") or "/usr/sbin/nginx", "-p", directory, "-e",
         os.path.join(directory, "error.log"), "-c", config, "-g",
         "daemon off; master_process off;"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    await_port(http_port, process)
    await_port(https_port, process)
    return process, http_port, https_port


def write_config(path, webhook):
    with open(path, "w") as file:
        file.write(f'webhook: "{webhook}"\nsecret: "SECbench"\n')


def body(content: str) -> bytes:
    return json.dumps({"msgtype": "text", "text": {"content": content},
                       "link": {"title": "", "text": "", "messageUrl": "",
                                "picUrl": ""},
                       "markdown": {"title": "", "text": ""}},
                      separators=(",", ":"), ensure_ascii=False).encode()


def robopost_body(content: str) -> bytes:
    """robopost's own bytes for well-formed text: json.dumps's, with the
    characters it leaves raw that robopost escapes."""
    text = body(content).decode()
    for raw, escaped in (("<", "\\u003c"), (">", "\\u003e"),
                         ("&", "\\u0026"), ("\u2028", "\\u2028"),
                         ("\u2029", "\\u2029")):
        text = text.replace(raw, escaped)
    return text.encode()


def option(name):
    return sys.argv[sys.argv.index(name) + 1] if name in sys.argv else None


def bench_env():
    """The environment the benchmarked commands run in: built here, not
    inherited (no proxy, no certificate settings of this machine)."""
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}


def hyperfine(directory, name, commands, runs, env=None):
    export = os.path.join(directory, f"{name}-times.json")
    subprocess.run(["hyperfine", "--style", "basic", "--warmup", "3",
                    "--runs", str(runs), "--export-json", export,
                    *commands], check=True, env={**bench_env(), **(env or {})})
    with open(export) as file:
        return [r["median"] for r in json.load(file)["results"]]


def peak_memory_kib(command, env=None):
    probe = ("import resource, subprocess, sys\n"
             "subprocess.run(['sh', '-c', sys.argv[1]], check=True,\n"
             "               stdout=subprocess.DEVNULL)\n"
             "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    out = subprocess.run([sys.executable, "-c", probe, command], check=True,
                         capture_output=True, env={**bench_env(), **(env or {})})
    return int(out.stdout)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    robopost = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[sys.argv.index("--runs") + 1]) if "--runs" in \
        sys.argv else 40
    if not os.path.exists(ECHO_MODULE):
        sys.exit(f"bench: {ECHO_MODULE} is needed (libnginx-mod-http-echo)")
    for tool in ("hyperfine", "curl", "openssl"):
        if not shutil.which(tool):
            sys.exit(f"bench: {tool} is needed "
                     "(BOOTSTRAP_EXTRA='hyperfine curl libnginx-mod-http-echo' scripts/bootstrap.sh)")
    directory = tempfile.mkdtemp(prefix="robopost-bench-")
    server = None
    try:
        ca = CertificateAuthority(directory)
        server, http_port, https_port = nginx(directory, ca)
        small = os.path.join(directory, "small.json")
        with open(small, "wb") as file:
            file.write(body("hello"))
        outcomes = []

        mixed_only = "--mixed-only" in sys.argv
        small_runs = [] if "--large-only" in sys.argv or mixed_only else [
            ("http", http_port), ("https", https_port)]
        for scheme, port in small_runs:
            webhook = f"{scheme}://127.0.0.1:{port}/robot/send?access_token=t"
            config = os.path.join(directory, f"{scheme}.yaml")
            write_config(config, webhook)
            # The same length of query as robopost's signed address.
            signed = (webhook + "&timestamp=1700000000000&sign=" +
                      "A" * 40 + "%2B%3D")
            ours, theirs = hyperfine(directory, scheme, [
                f"{robopost} -conf {config} -content hello",
                f"curl -s --cacert {ca.ca} -H 'Content-Type: application/json' "
                f"--data-binary @{small} '{signed}'"],
                runs, env={"SSL_CERT_FILE": ca.ca})
            outcomes.append((f"small over {scheme}", ours, theirs, 1.2))

        peaks = []
        config = os.path.join(directory, "large.yaml")
        write_config(config, f"http://127.0.0.1:{http_port}/robot/send?"
                             "access_token=t")
        signed = (f"http://127.0.0.1:{http_port}/robot/send?access_token=t"
                  "&timestamp=1700000000000&sign=" + "A" * 40 + "%2B%3D")
        if not mixed_only:
            random.seed(7)
            alphabet = string.ascii_letters + string.digits + " "
            block = "".join("".join(random.choices(alphabet, k=LINE - 1)) + "\n"
                            for _ in range(4096))
            lines = os.path.join(directory, "lines.txt")
            with open(lines, "w") as file:
                for _ in range(LARGE_BYTES // len(block)):
                    file.write(block)
            large = os.path.join(directory, "large-body.json")
            with open(lines) as source, open(large, "wb") as file:
                file.write(body(source.read().rstrip("\n")))
            piped = f"cat {lines} | {robopost} -conf {config}"
            # No Expect: curl would wait for a 100 that never comes.
            post = (f"curl -s -H 'Content-Type: application/json' -H 'Expect:' "
                    f"--data-binary @{large} '{signed}'")
            sent = subprocess.run(post + " -o /dev/null -w '%{size_upload}'",
                                  shell=True, check=True, capture_output=True)
            if int(sent.stdout) != os.path.getsize(large):
                sys.exit(f"bench: curl sent {sent.stdout!r} bytes, not the body")
            ours, theirs = hyperfine(directory, "large", [piped, post],
                                     max(5, runs // 4))
            outcomes.append(("256 MiB piped over http", ours, theirs, 1.5))
            peaks.append(("peak memory, 256 MiB", peak_memory_kib(piped) * 1024,
                          os.path.getsize(lines), 2.2))

        corpus = option("--corpus")
        if corpus:
            mixed = os.path.join(directory, "mixed.txt")
            with open(mixed, "wb") as file:
                subprocess.run([corpus, str(LARGE_BYTES)], stdout=file,
                               check=True)
            mixed_body = os.path.join(directory, "mixed-body.json")
            with open(mixed, encoding="utf-8") as source, \
                    open(mixed_body, "wb") as file:
                file.write(robopost_body(source.read().rstrip("\n")))
            piped = f"cat {mixed} | {robopost} -conf {config}"
            post = (f"curl -s -H 'Content-Type: application/json' "
                    f"-H 'Expect:' --data-binary @{mixed_body} '{signed}'")
            reply = subprocess.run(piped, shell=True, capture_output=True,
                                   env=bench_env())
            if REPLY.encode() not in reply.stdout:
                sys.exit(f"bench: robopost did not deliver: {reply!r}")
            commands = [piped, post]
            other = option("--compare")
            if other:
                commands.append(f"cat {mixed} | {os.path.abspath(other)} "
                                f"-conf {config}")
            times = hyperfine(directory, "mixed", commands, max(5, runs // 4))
            outcomes.append(("256 MiB mix piped, http", times[0], times[1],
                             1.2))
            if other:
                outcomes.append(("  --compare build", times[2], times[1],
                                 None))
            peaks.append(("peak memory, 256 MiB mix",
                          peak_memory_kib(piped) * 1024,
                          os.path.getsize(mixed), 1.1))

        print()
        missed = False
        for name, ours, theirs, target in outcomes:
            ratio = ours / theirs
            verdict = "" if target is None else \
                f"(target {target}) " + ("ok" if ratio <= target else "MISSED")
            missed |= target is not None and ratio > target
            print(f"{name:26} robopost {ours * 1000:8.1f} ms  curl "
                  f"{theirs * 1000:8.1f} ms  ratio {ratio:.3f} {verdict}")
        for name, peak, size, factor in peaks:
            limit = factor * size + (16 << 20)
            verdict = "ok" if peak < limit else "MISSED"
            missed |= peak >= limit
            print(f"{name:26} {peak / 2**20:.1f} MiB for N = "
                  f"{size / 2**20:.1f} MiB (limit {factor} x N + 16 MiB = "
                  f"{limit / 2**20:.1f} MiB) {verdict}")
        sys.exit(1 if missed else 0)
    finally:
        if server:
            stop_process(server)
        if "--keep" in sys.argv:
            print(f"kept {directory}")
        else:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
