# SPDX-License-Identifier: Apache-2.0
"""Every source file and script of robopost's own starts with its licence:
an `SPDX-License-Identifier: Apache-2.0` comment on the first line, or on
the second after a line that must come first (`#!`, zsh's `#compdef`).
What is not robopost's own code is left out by name below, each for its
reason; a new file anywhere else in these places needs the line.

usage: test_spdx_headers.py SOURCE_DIRECTORY"""

import fnmatch
import os
import re
import subprocess
import sys
import unittest

ROOT = ""
# Where robopost's sources and scripts live; CMakeLists.txt and .ci/run
# wherever they are.
PLACES = ("src/", "tests/", "bench/", "fuzz/", "scripts/", "cmake/",
          "completions/")
OWN_FILES = ("CMakeLists.txt", "*/CMakeLists.txt", ".ci/run",
             "packaging/postinst", "packaging/postrm")
NOT_OURS = {
    "scripts/*.patch": "patches to other projects' sources",
    "fuzz/seeds/*": "fuzzing inputs, data",
    "fuzz/*.dict": "fuzzing dictionaries, data",
    "tests/unit/unicode_categories.inc":
        "generated from Unicode's DerivedGeneralCategory.txt, its data",
}
HEADER = re.compile(r"(#|//|/\*) SPDX-License-Identifier: Apache-2\.0( \*/)?")
FIRST_LINES = re.compile(r"#!|#compdef ")


def project_files():
    """The files of the source tree: git's list where it is a clone (what
    is tracked and what is new but not ignored), else every file outside
    build directories."""
    try:
        listed = subprocess.run(
            ["git", "-C", ROOT, "ls-files", "--cached", "--others",
             "--exclude-standard", "-z"], capture_output=True, check=True)
        return [name for name in listed.stdout.decode().split("\0")
                if name and os.path.isfile(os.path.join(ROOT, name))]
    except (OSError, subprocess.CalledProcessError):
        found = []
        for top, directories, names in os.walk(ROOT):
            directories[:] = [d for d in directories
                              if not d.startswith(("build", ".git"))]
            found += [os.path.relpath(os.path.join(top, name), ROOT)
                      for name in names]
        return found


def needs_header(name):
    if any(fnmatch.fnmatch(name, pattern) for pattern in NOT_OURS):
        return False
    return (name.startswith(PLACES) or
            any(fnmatch.fnmatch(name, pattern) for pattern in OWN_FILES))


def has_header(path):
    with open(path, encoding="utf-8", errors="replace") as file:
        lines = [file.readline().rstrip("\n") for _ in range(2)]
    if HEADER.fullmatch(lines[0]):
        return True
    return bool(FIRST_LINES.match(lines[0]) and HEADER.fullmatch(lines[1]))


class SpdxHeaders(unittest.TestCase):
    def test_every_own_file_starts_with_its_licence(self):
        files = [name for name in project_files() if needs_header(name)]
        self.assertGreater(len(files), 50, "too few files found: wrong root?")
        missing = [name for name in files
                   if not has_header(os.path.join(ROOT, name))]
        self.assertEqual(missing, [], "no SPDX-License-Identifier line at "
                         "the top (see this test's NOT_OURS for what is "
                         "left out, and why)")

    def test_the_rule_tells_ours_from_theirs(self):
        cases = [
            ("src/main.cpp", True), ("tests/e2e/harness.py", True),
            ("scripts/new-tool.sh", True), ("cmake/x.cmake", True),
            ("tests/CMakeLists.txt", True), (".ci/run", True),
            ("packaging/postinst", True), ("completions/_robopost", True),
            ("scripts/windows-curl-alpn.patch", False),
            ("fuzz/seeds/proxy_fuzz/seed1", False),
            ("tests/unit/unicode_categories.inc", False),
            ("packaging/config.yaml", False), ("README.md", False),
            ("doc/robopost.1", False),
        ]
        for name, expected in cases:
            with self.subTest(name=name):
                self.assertEqual(needs_header(name), expected)

    def test_where_the_line_may_stand(self):
        import tempfile
        cases = [
            ("// SPDX-License-Identifier: Apache-2.0\n#pragma once\n", True),
            ("#!/bin/sh\n# SPDX-License-Identifier: Apache-2.0\n", True),
            ("#compdef robopost\n# SPDX-License-Identifier: Apache-2.0\n",
             True),
            ("/* SPDX-License-Identifier: Apache-2.0 */\n", True),
            ("# A comment first\n# SPDX-License-Identifier: Apache-2.0\n",
             False),
            ("# SPDX-License-Identifier: MIT\n", False),
            ("\n", False),
        ]
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "file")
            for text, expected in cases:
                with self.subTest(text=text):
                    with open(path, "w", encoding="utf-8") as file:
                        file.write(text)
                    self.assertEqual(has_header(path), expected)


if __name__ == "__main__":
    ROOT = sys.argv[1]
    unittest.main(argv=sys.argv[:1], verbosity=2)
