# SPDX-License-Identifier: Apache-2.0
"""The shell completions in completions/: each offers exactly the flags of
the program's own -h listing and its message types; bash's and fish's are
run and asked for completions, zsh's is parse-checked.

usage: test_completions.py PROGRAM COMPLETIONS_DIRECTORY
(ROBOPOST_EMULATOR, as for the end-to-end tests, runs a PROGRAM built for
another processor)"""

import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

PROGRAM = DIRECTORY = ""


def program_listing():
    """The flag names of `PROGRAM -h`, and the message types its -type
    line names."""
    emulator = shlex.split(os.environ.get("ROBOPOST_EMULATOR", ""))
    result = subprocess.run([*emulator, PROGRAM, "-h"], capture_output=True,
                            env={"PATH": os.environ.get("PATH", "")},
                            timeout=30)
    assert result.returncode == 0, result
    text = result.stderr.decode()
    flags = re.findall(r"^  -(\w+) \w+$", text, re.M)
    types_line = re.search(r"^  -type \w+\n\s+.*?: ([\w, ]+)", text, re.M)
    return flags, types_line[1].replace(",", " ").split()


def source(name):
    with open(os.path.join(DIRECTORY, name), encoding="utf-8") as file:
        return file.read()


class FlagsMatchTheProgram(unittest.TestCase):
    def test_every_shell_offers_the_listed_flags_and_types(self):
        flags, types = program_listing()
        self.assertEqual(len(flags), 6, flags)
        bash, zsh, fish = (source(name) for name in
                           ("robopost.bash", "_robopost", "robopost.fish"))
        found = {
            "bash": (re.search(r"flags='([^']*)'", bash)[1].split(),
                     re.search(r"-W '([^']*)'", bash)[1].split()),
            "zsh": (re.findall(r"^  '(-\w+)\[", zsh, re.M),
                    re.search(r":\(([^)]*)\)", zsh)[1].split()),
            "fish": (["-" + name for name in
                      re.findall(r"^complete -c robopost -o (\w+)", fish,
                                 re.M)],
                     re.search(r"-a '([^']*)'", fish)[1].split()),
        }
        for shell, (offered, offered_types) in found.items():
            with self.subTest(shell=shell):
                self.assertEqual(sorted(offered),
                                 sorted("-" + flag for flag in flags))
                self.assertEqual(sorted(offered_types), sorted(types))


class Bash(unittest.TestCase):
    """The completion function itself, given the words of a command line
    as bash would split them (it splits at `=`)."""

    def complete(self, *words, cwd=None):
        script = ('source "$1"; shift; COMP_WORDS=("$@"); '
                  'COMP_CWORD=$(($# - 1)); _robopost; '
                  'printf "%s\\n" "${COMPREPLY[@]}"')
        result = subprocess.run(
            ["bash", "--norc", "-c", script, "bash",
             os.path.join(DIRECTORY, "robopost.bash"), "robopost", *words],
            capture_output=True, text=True, cwd=cwd, timeout=30)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        return sorted(filter(None, result.stdout.split("\n")))

    def test_completions(self):
        every = ["-conf", "-content", "-pic", "-title", "-type", "-url"]
        types = ["link", "markdown", "text"]
        cases = [
            ([""], every),
            (["-t"], ["-title", "-type"]),
            (["-type", ""], types),
            (["-type", "m"], ["markdown"]),
            (["-type", "=", ""], types),          # -type=
            (["-type", "=", "li"], ["link"]),     # -type=li
            (["-type=li"], ["-type=link"]),       # bash not splitting at =
            (["--type", "t"], ["text"]),
            (["-type", "link", "-c"], ["-conf", "-content"]),
            (["-type=link", "-u"], ["-url"]),
            (["-h", "-p"], ["-pic"]),
            # Free text: nothing to offer.
            (["-url", ""], []), (["-pic", ""], []), (["-title", "x"], []),
            (["-content", ""], []),
            # Two dashes are accepted by the program, not offered.
            (["--ty"], []),
            # Parsing stops at a word that is not a flag, at - and at --.
            (["word", "-c"], []), (["-", "-c"], []), (["--", "-c"], []),
            (["-content", "hi", "word", ""], []),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(self.complete(*words), expected)

    def test_conf_completes_file_names(self):
        with tempfile.TemporaryDirectory() as directory:
            for name in ("robot.yaml", "report.yaml", "other.txt"):
                open(os.path.join(directory, name), "w").close()
            os.mkdir(os.path.join(directory, "robots"))
            self.assertEqual(self.complete("-conf", "ro", cwd=directory),
                             ["robot.yaml", "robots"])
            self.assertEqual(self.complete("-conf", "=", "rep", cwd=directory),
                             ["report.yaml"])


class Fish(unittest.TestCase):
    def complete(self, line, cwd=None):
        fish = shutil.which("fish")
        self.assertIsNotNone(fish, "fish is needed (scripts/bootstrap.sh)")
        result = subprocess.run(
            [fish, "--no-config", "-c",
             'source $argv[1]; complete -C "$argv[2]"',
             os.path.join(DIRECTORY, "robopost.fish"), line],
            capture_output=True, text=True, cwd=cwd, timeout=30,
            env={"PATH": os.environ.get("PATH", ""), "HOME": cwd or "/"})
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        return sorted(line.split("\t")[0]
                      for line in result.stdout.split("\n") if line)

    def test_parses(self):
        result = subprocess.run(
            ["fish", "-n", os.path.join(DIRECTORY, "robopost.fish")],
            capture_output=True, text=True, timeout=30)
        self.assertEqual((result.returncode, result.stderr), (0, ""))

    def test_completions(self):
        with tempfile.TemporaryDirectory() as directory:
            open(os.path.join(directory, "robot.yaml"), "w").close()
            cases = [
                ("robopost -t", ["-title", "-type"]),
                ("robopost -type ", ["link", "markdown", "text"]),
                ("robopost -type=m", ["-type=markdown"]),
                ("robopost -conf ro", ["robot.yaml"]),
                ("robopost -url ", []),
                ("robopost -content ", []),
                ("robopost --ty", []),
                ("robopost ", []),  # no file names as arguments
            ]
            for line, expected in cases:
                with self.subTest(line=line):
                    self.assertEqual(self.complete(line, cwd=directory),
                                     expected)


class Zsh(unittest.TestCase):
    def test_parses(self):
        zsh = shutil.which("zsh")
        self.assertIsNotNone(zsh, "zsh is needed (scripts/bootstrap.sh)")
        result = subprocess.run(
            [zsh, "-n", os.path.join(DIRECTORY, "_robopost")],
            capture_output=True, text=True, timeout=30)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertTrue(source("_robopost").startswith("#compdef robopost\n"))


if __name__ == "__main__":
    PROGRAM, DIRECTORY = sys.argv[1], os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
