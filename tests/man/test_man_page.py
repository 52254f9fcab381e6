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
            "SEE ALSO", "AUTHORS", "COPYRIGHT"]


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


def listing_of_page(source):
    """The same, from the tagged paragraphs of the page's OPTIONS."""
    section = re.search(r"^\.SH OPTIONS\n(.*?)^\.SH ", source,
                        re.M | re.S)[1]
    flags = []
    for paragraph in section.split(".TP\n")[1:]:
        tag, _, text = paragraph.partition("\n")
        match = re.fullmatch(r'\.BI \\-(\w+) " (\w+)"', tag)
        assert match, f"an OPTIONS tag that is not a flag: {tag!r}"
        default = re.search(r'\(default "([^"]*)"\)', text)
        flags.append((match[1], match[2], default and default[1]))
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
    section = re.search(r'^\.SH "?EXIT STATUS"?\n(.*?)^\.(SH|PP)', source,
                        re.M | re.S)[1]
    statuses = []
    for paragraph in section.split(".TP\n")[1:]:
        tag, _, text = paragraph.partition("\n")
        match = re.fullmatch(r"\.B (\d+)", tag)
        assert match, f"an EXIT STATUS tag that is not a status: {tag!r}"
        statuses.append((int(match[1]), plain(text)))
    return statuses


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
