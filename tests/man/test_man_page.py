# SPDX-License-Identifier: Apache-2.0
"""The manual page robopost(1): clean for mandoc's linter, every section a
reader looks for present, its OPTIONS exactly the program's own -h listing
(names, argument words, defaults, order), and its EXIT STATUS word for word
the table in README.md.

usage: test_man_page.py PROGRAM PAGE
(ROBOPOST_EMULATOR, as for the end-to-end tests, runs a PROGRAM built for
another processor)"""

import os
import re
import shlex
import shutil
import subprocess
import sys
import unittest

PROGRAM = PAGE = ""
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "CONFIGURATION",
            "OUTPUT", "EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES",
            "CAVEATS", "SEE ALSO", "AUTHORS", "COPYRIGHT"]


def listing_of_program():
    """(name, argument, default) for each flag of `PROGRAM -h`."""
    emulator = shlex.split(os.environ.get("ROBOPOST_EMULATOR", ""))
    result = subprocess.run([*emulator, PROGRAM, "-h"], capture_output=True,
                            env={"PATH": os.environ.get("PATH", "")},
                            timeout=30)
    assert result.returncode == 0, result
    flags = []
    for line in result.stderr.decode().splitlines():
        if match := re.fullmatch(r"  -(\w+) (\w+)", line):
            flags.append([match[1], match[2], None])
        elif flags and (match := re.search(r'\(default "([^"]*)"\)$', line)):
            flags[-1][2] = match[1]
    return [tuple(flag) for flag in flags]


def tagged_paragraphs(source, section, tag_pattern):
    """(the tag's groups, the text) for each tagged paragraph (.TP) of the
    page's `section`, up to the section's first untagged one (.PP) or its
    end; every tag must match `tag_pattern`."""
    body = re.search(rf'^\.SH "?{section}"?\n(.*?)^\.(SH|PP)', source,
                     re.M | re.S)[1]
    paragraphs = []
    for paragraph in body.split(".TP\n")[1:]:
        tag, _, text = paragraph.partition("\n")
        match = re.fullmatch(tag_pattern, tag)
        assert match, f"a {section} tag that does not fit: {tag!r}"
        paragraphs.append((match.groups(), text))
    return paragraphs


def listing_of_page(source):
    """The same, from the tagged paragraphs of the page's OPTIONS."""
    flags = []
    for (name, argument), text in tagged_paragraphs(
            source, "OPTIONS", r'\.BI \\-(\w+) " (\w+)"'):
        default = re.search(r'\(default "([^"]*)"\)', text)
        flags.append((name, argument, default and default[1]))
    return flags


def plain(text):
    """Text as a reader sees it, for comparing the page's words with the
    README's: no markup, one space between words, no capital to start, no
    full stop to end."""
    text = re.sub(r"^\.[A-Z]+ ?", "", text, flags=re.M)
    text = re.sub(r"\\f[BIRP]", "", text)
    text = text.replace("\\&", "").replace("\\-", "-").replace("`", "")
    text = text.replace('"', "")
    text = " ".join(text.split()).rstrip(".")
    text = re.sub(r" ([,;)])", r"\1", text)
    return text[:1].lower() + text[1:]


def exit_statuses_of_page(source):
    """(status, meaning) for each tagged paragraph of EXIT STATUS."""
    return [(int(status), plain(text)) for (status,), text in
            tagged_paragraphs(source, "EXIT STATUS", r"\.B (\d+)")]


def exit_statuses_of_readme(source):
    """The same, from the table under README's "Exit status" heading."""
    section = re.search(r"^## Exit status\n(.*?)(^## |\Z)", source,
                        re.M | re.S)[1]
    return [(int(match[1]), plain(match[2]))
            for match in re.finditer(r"^\| (\d+) \| (.*) \|$", section, re.M)]


class ManPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(PAGE, encoding="utf-8") as file:
            cls.source = file.read()

    def test_lint_clean(self):
        mandoc = shutil.which("mandoc")
        self.assertIsNotNone(mandoc, "mandoc is needed (scripts/bootstrap.sh)")
        result = subprocess.run([mandoc, "-Tlint", "-W", "warning", PAGE],
                                capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stdout + result.stderr),
                         (0, ""))

    def test_sections(self):
        found = re.findall(r'^\.SH "?([^"\n]*)"?$', self.source, re.M)
        self.assertEqual(found, SECTIONS)

    def test_exit_status_matches_the_readme(self):
        readme = os.path.join(os.path.dirname(PAGE), "..", "README.md")
        with open(readme, encoding="utf-8") as file:
            table = exit_statuses_of_readme(file.read())
        self.assertEqual([status for status, _ in table], [0, 1, 2])
        self.assertEqual(exit_statuses_of_page(self.source), table)

    def test_options_match_the_program(self):
        program = listing_of_program()
        self.assertEqual(len(program), 6, program)
        self.assertEqual(listing_of_page(self.source), program)


if __name__ == "__main__":
    PROGRAM, PAGE = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
