# SPDX-License-Identifier: Apache-2.0
"""robopost against curl, measured in one run with hyperfine.

Both post the same JSON body to the same kind of signed address on a local
nginx that answers at once:
- a small report (a short line mixing ASCII, Chinese and characters JSON
  escapes) over http, with a static C program doing the same exchange with
  plain sockets (bench/small_post.c, --floor) in the same run;
- the same over https, both trusting one throwaway CA (robopost through
  SSL_CERT_FILE, curl through --cacert);
- the same over https with the system's roots: in a mount namespace whose
  /etc/ssl/certs is a copy of the system's with the throwaway CA added,
  neither given any CA (needs root);
- 256 MiB of 80-byte ASCII lines piped into robopost against
  `curl --data-binary @file`;
- with --corpus, 256 MiB of the realistic mix of bench/mixed_corpus.h
  (ASCII words, Chinese words, characters JSON escapes) the same way, curl
  sending the very body robopost sends.
Prints the medians and their ratios, robopost's shared libraries (ldd) and
peak memory, and exits 1 when a target is missed: small over http at most
0.45 x curl and 5 x the C program, over https with the system's roots at
most 0.2 x curl, with --cacert within 1.2 x; at most 5 shared libraries; a
small send's peak memory at most 8 MiB; the ASCII lines within 1.5 x of
curl, their peak memory under 2.2 x N + 16 MiB; the mix within 1.2 x of
curl, its peak memory under 1.1 x N + 16 MiB. With --static, ROBOPOST is
the fully static program (ROBOPOST_CURL=static) and its own targets apply:
small over http at most 0.25 x curl, over https with the system's roots
(which it finds itself) at most 0.15 x; no shared library at all, and at
most 8 MB stripped.

usage: delivery_bench.py ROBOPOST [--static] [--floor SMALL_POST] [--runs N]
                         [--compare OTHER_ROBOPOST] [--corpus MIXED_CORPUS]
                         [--small-only | --large-only | --mixed-only]
                         [--keep]
--small-only runs only the small deliveries, --large-only only the 256 MiB
ones (ASCII lines and, with --corpus, the mix), --mixed-only only the mix.
--compare puts another build's robopost into the same hyperfine runs of the
small send over http and of the mix (to measure a change before and
after); its rows have no target. --keep
leaves the bench's directory (bodies, configurations, hyperfine's JSON).
Needs: BOOTSTRAP_EXTRA="hyperfine curl time libnginx-mod-http-echo"
scripts/bootstrap.sh
"""

import json
import os
import random
import shlex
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
# What a small report looks like: a status line with Chinese, quotes, a
# backslash and a tab for the JSON encoder to escape.
SMALL = '构建 #4127 通过: "nightly" 用时 3m12s\tC:\\ci\\logs ✓'
# The programs run with this environment and what each run adds, never the
# inherited one (it may name CA files and proxies).
CLEAN_ENV = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
SYSTEM_CERTS = "/etc/ssl/certs"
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


def hyperfine(directory, name, commands, runs, env=None, wrapper=(),
              shell=True):
    """Medians of `commands`, in one hyperfine run. Without `shell` they are
    started directly: for runs of a few milliseconds, hyperfine's correction
    for the shell's start-up is coarser than the differences measured."""
    export = os.path.join(directory, f"{name}-times.json")
    subprocess.run([*wrapper, "hyperfine", "--style", "basic", "--warmup", "3",
                    "--runs", str(runs), "--export-json", export,
                    *([] if shell else ["--shell=none"]),
                    *commands], check=True, env={**CLEAN_ENV, **(env or {})})
    with open(export) as file:
        return [r["median"] for r in json.load(file)["results"]]


def peak_memory_kib(command, env=None):
    """The largest resident size of `command`'s processes, by GNU time: a
    child forked from Python would count Python's own pages (the parent's
    size before exec is folded into the child's peak)."""
    out = subprocess.run(["/usr/bin/time", "-f", "%M", "sh", "-c",
                          command + " >/dev/null"], check=True,
                         capture_output=True, text=True,
                         env={**CLEAN_ENV, **(env or {})})
    return int(out.stderr.strip().splitlines()[-1])


def system_roots_with(directory, ca):
    """A copy of the system's /etc/ssl/certs that also trusts `ca`, under
    its hash and in the bundle, and the words that run a command with it in
    the copy's place (None without the rights for a mount namespace)."""
    copy = os.path.join(directory, "system-certs")
    shutil.copytree(SYSTEM_CERTS, copy, symlinks=True)
    digest = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in",
                             ca.ca], check=True, capture_output=True,
                            text=True).stdout.strip()
    shutil.copy(ca.ca, os.path.join(copy, "robopost-bench-ca.pem"))
    os.symlink("robopost-bench-ca.pem", os.path.join(copy, f"{digest}.0"))
    with open(ca.ca) as source, \
            open(os.path.join(copy, "ca-certificates.crt"), "a") as bundle:
        bundle.write(source.read())
    wrapper = ["unshare", "-m", "sh", "-c",
               f'mount --bind "$0" {SYSTEM_CERTS} && exec "$@"', copy]
    probe = subprocess.run([*wrapper, "true"], capture_output=True)
    return wrapper if probe.returncode == 0 else None


def shared_libraries(program):
    """The shared objects the loader maps for `program` (ldd), the vDSO
    left out: it is no file."""
    said = subprocess.run(["ldd", program], capture_output=True, text=True,
                          env=CLEAN_ENV)
    out = said.stdout
    if "not a dynamic executable" in out + said.stderr:
        return []
    return [line.split()[0] for line in out.splitlines()
            if line.strip() and "vdso" not in line]


def stripped_size(directory, program):
    """The size of `program` stripped as the release strips it, in MB."""
    copy = os.path.join(directory, "stripped")
    subprocess.run(["strip", "--remove-section=.comment",
                    "--remove-section=.note", "--strip-unneeded", "-o", copy,
                    program], check=True)
    return os.path.getsize(copy) / 1e6


def peak_check(name, command, input_file, factor):
    """The check that `command`, fed `input_file` (N bytes), peaks under
    factor x N + 16 MiB."""
    peak = peak_memory_kib(command) * 1024
    size = os.path.getsize(input_file)
    limit = factor * size + (16 << 20)
    return (name, peak / 2**20, limit / 2**20,
            f"MiB for N = {size / 2**20:.1f} MiB")


def report(outcomes, checks):
    print()
    missed = False
    for name, ours, theirs, target, what in outcomes:
        ratio = ours / theirs
        if target is None:
            verdict = "(no target)"
        else:
            verdict = f"(target {target}) " + ("ok" if ratio <= target
                                               else "MISSED")
            missed |= ratio > target
        print(f"{name:31} robopost {ours * 1000:7.2f} ms  {what:7} "
              f"{theirs * 1000:7.2f} ms  ratio {ratio:.3f} {verdict}")
    for name, figure, limit, unit in checks:
        verdict = "ok" if figure <= limit else "MISSED"
        missed |= figure > limit
        print(f"{name:31} {figure:.1f} {unit} (limit {limit:.1f}) {verdict}")
    sys.exit(1 if missed else 0)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    robopost = os.path.abspath(sys.argv[1])
    runs = int(option("--runs") or 40)
    corpus = option("--corpus")
    other = option("--compare")
    mixed_only = "--mixed-only" in sys.argv
    if mixed_only and not corpus:
        sys.exit("bench: --mixed-only needs --corpus")
    static = "--static" in sys.argv
    if not os.path.exists(ECHO_MODULE):
        sys.exit(f"bench: {ECHO_MODULE} is needed (libnginx-mod-http-echo)")
    for tool in ("hyperfine", "curl", "openssl", "/usr/bin/time"):
        if not shutil.which(tool):
            sys.exit(f"bench: {tool} is needed "
                     "(BOOTSTRAP_EXTRA='hyperfine curl time "
                     "libnginx-mod-http-echo' scripts/bootstrap.sh)")
    directory = tempfile.mkdtemp(prefix="robopost-bench-")
    server = None
    try:
        ca = CertificateAuthority(directory)
        server, http_port, https_port = nginx(directory, ca)
        small = os.path.join(directory, "small.json")
        with open(small, "wb") as file:
            file.write(body(SMALL))
        floor = option("--floor") and os.path.abspath(option("--floor"))
        outcomes = []  # name, ours, theirs, target, what theirs is
        checks = []    # name, figure, limit, unit

        def commands(scheme, port, cacert):
            webhook = f"{scheme}://127.0.0.1:{port}/robot/send?access_token=t"
            config = os.path.join(directory, f"{scheme}.yaml")
            write_config(config, webhook)
            # The same length of query as robopost's signed address.
            signed = (webhook + "&timestamp=1700000000000&sign=" +
                      "A" * 40 + "%2B%3D")
            trust = f"--cacert {ca.ca} " if cacert else ""
            return (f"{robopost} -conf {config} -content {shlex.quote(SMALL)}",
                    f"curl -s {trust}-H 'Content-Type: application/json' "
                    f"--data-binary @{small} '{signed}'", signed)

        if "--large-only" not in sys.argv and not mixed_only:
            ours, curl, signed = commands("http", http_port, False)
            runs_http = [ours, curl]
            if floor:
                target = signed.split(str(http_port), 1)[1]
                runs_http.append(f"{floor} {http_port} '{target}' {small}")
            if other:
                runs_http.append(ours.replace(robopost,
                                              os.path.abspath(other), 1))
            times = hyperfine(directory, "http", runs_http, runs,
                              shell=False)
            outcomes.append(("small over http", times[0], times[1],
                             0.25 if static else 0.45, "curl"))
            if floor:
                outcomes.append(("small over http", times[0], times[2], 5.0,
                                 "C floor"))
            if other:
                outcomes.append(("  the --compare build", times[-1],
                                 times[1], None, "curl"))
            checks.append(("peak memory, small send",
                           peak_memory_kib(ours) / 1024, 8.0, "MiB"))

            ours, curl, _ = commands("https", https_port, True)
            times = hyperfine(directory, "https-cacert", [ours, curl], runs,
                              env={"SSL_CERT_FILE": ca.ca}, shell=False)
            outcomes.append(("small over https, a CA file", times[0],
                             times[1], 1.2, "curl"))

            wrapper = system_roots_with(directory, ca)
            if wrapper:
                ours, curl, _ = commands("https", https_port, False)
                times = hyperfine(directory, "https-system", [ours, curl],
                                  runs, wrapper=wrapper, shell=False)
                outcomes.append(("small over https, system roots", times[0],
                                 times[1], 0.15 if static else 0.2, "curl"))
            else:
                print("bench: no mount namespace (needs root): the https run "
                      "with the system's roots is left out")
            libraries = shared_libraries(robopost)
            print("shared libraries:", " ".join(libraries))
            checks.append(("shared libraries (ldd)", len(libraries),
                           0 if static else 5, ""))
            if static:
                checks.append(("size, stripped",
                               stripped_size(directory, robopost), 8.0, "MB"))
        if "--small-only" in sys.argv:
            return report(outcomes, checks)

        config = os.path.join(directory, "large.yaml")
        write_config(config, f"http://127.0.0.1:{http_port}/robot/send?"
                             "access_token=t")
        signed = (f"http://127.0.0.1:{http_port}/robot/send?access_token=t"
                  "&timestamp=1700000000000&sign=" + "A" * 40 + "%2B%3D")

        def curl_posts(body_file):
            # No Expect: curl would wait for a 100 that never comes.
            post = (f"curl -s -H 'Content-Type: application/json' "
                    f"-H 'Expect:' --data-binary @{body_file} '{signed}'")
            sent = subprocess.run(post + " -o /dev/null -w '%{size_upload}'",
                                  shell=True, check=True, capture_output=True,
                                  env=CLEAN_ENV)
            if int(sent.stdout) != os.path.getsize(body_file):
                sys.exit(f"bench: curl sent {sent.stdout!r} bytes, not the "
                         "body")
            return post

        if not mixed_only:
            random.seed(7)
            alphabet = string.ascii_letters + string.digits + " "
            block = "".join("".join(random.choices(alphabet, k=LINE - 1)) +
                            "\n" for _ in range(4096))
            lines = os.path.join(directory, "lines.txt")
            with open(lines, "w") as file:
                for _ in range(LARGE_BYTES // len(block)):
                    file.write(block)
            large = os.path.join(directory, "large-body.json")
            with open(lines) as source, open(large, "wb") as file:
                file.write(body(source.read().rstrip("\n")))
            piped = f"cat {lines} | {robopost} -conf {config}"
            post = curl_posts(large)
            ours, theirs = hyperfine(directory, "large", [piped, post],
                                     max(5, runs // 4))
            outcomes.append(("256 MiB piped over http", ours, theirs, 1.5,
                             "curl"))
            checks.append(peak_check("peak memory, 256 MiB", piped, lines,
                                     2.2))

        if corpus:
            mixed = os.path.join(directory, "mixed.txt")
            with open(mixed, "wb") as file:
                subprocess.run([os.path.abspath(corpus), str(LARGE_BYTES)],
                               stdout=file, check=True, env=CLEAN_ENV)
            mixed_body = os.path.join(directory, "mixed-body.json")
            with open(mixed, encoding="utf-8") as source, \
                    open(mixed_body, "wb") as file:
                file.write(robopost_body(source.read().rstrip("\n")))
            piped = f"cat {mixed} | {robopost} -conf {config}"
            reply = subprocess.run(piped, shell=True, capture_output=True,
                                   env=CLEAN_ENV)
            if REPLY.encode() not in reply.stdout:
                sys.exit(f"bench: robopost did not deliver: {reply!r}")
            commands = [piped, curl_posts(mixed_body)]
            if other:
                commands.append(f"cat {mixed} | {os.path.abspath(other)} "
                                f"-conf {config}")
            times = hyperfine(directory, "mixed", commands, max(5, runs // 4))
            outcomes.append(("256 MiB mix piped over http", times[0],
                             times[1], 1.2, "curl"))
            if other:
                outcomes.append(("  the --compare build", times[2],
                                 times[1], None, "curl"))
            checks.append(peak_check("peak memory, 256 MiB mix", piped, mixed,
                                     1.1))
        return report(outcomes, checks)
    finally:
        if server:
            stop_process(server)
        if "--keep" in sys.argv:
            print(f"kept {directory}")
        else:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
