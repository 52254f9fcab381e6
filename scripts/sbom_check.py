#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Reads an SBOM written by scripts/sbom.py back and checks it against what
it describes: the files in DIST (their SHA-256), the pins file, the release
files table and the machine's packages (dpkg-query). Every release file is
described, with exactly the components the table, the pins and dpkg-query
give it; each component's package URL and download location name its
version; every licence is an SPDX expression of known identifiers (parsed
by license-expression); `created` is SOURCE_DATE_EPOCH and the namespace
ends in the hash of the rest. Prints each mismatch and exits 1 if any.

usage: sbom_check.py SBOM DIST PINS RELEASE_FILES VERSION SOURCE_DATE_EPOCH
"""

import datetime
import hashlib
import json
import os
import subprocess
import sys
import urllib.parse

from license_expression import get_spdx_licensing


def rows(path):
    with open(path, encoding="utf-8") as file:
        return [line.split() for line in file
                if line.strip() and not line.lstrip().startswith("#")]


def installed_source(binary):
    out = subprocess.run(["dpkg-query", "-W", "-f",
                          "${source:Package}\t${source:Version}", binary],
                         capture_output=True, text=True)
    if out.returncode != 0:
        return None
    name, version = out.stdout.split("\t")
    return name, version


def check(sbom, dist, pins, release_files, version, epoch):
    problems = []
    with open(sbom, encoding="utf-8") as file:
        text = file.read()
    doc = json.loads(text)

    expected_created = datetime.datetime.fromtimestamp(
        epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    for field, want, got in (
            ("spdxVersion", "SPDX-2.3", doc.get("spdxVersion")),
            ("dataLicense", "CC0-1.0", doc.get("dataLicense")),
            ("SPDXID", "SPDXRef-DOCUMENT", doc.get("SPDXID")),
            ("created", expected_created,
             doc.get("creationInfo", {}).get("created"))):
        if want != got:
            problems.append(f"{field} is {got!r}, not {want!r}")
    rest = {key: value for key, value in doc.items()
            if key != "documentNamespace"}
    digest = hashlib.sha256((json.dumps(rest, indent=2, ensure_ascii=False)
                             + "\n").encode()).hexdigest()
    if not doc.get("documentNamespace", "").endswith("-" + digest):
        problems.append("the namespace does not end in the hash of the "
                        "document")

    packages = {package["SPDXID"]: package for package in doc["packages"]}
    contains = {}
    described = set()
    for relation in doc["relationships"]:
        if relation["relationshipType"] == "DESCRIBES":
            described.add(relation["relatedSpdxElement"])
        elif relation["relationshipType"] == "CONTAINS":
            contains.setdefault(relation["spdxElementId"], set()).add(
                relation["relatedSpdxElement"])
    by_file = {packages[spdx]["packageFileName"]: spdx for spdx in described
               if spdx in packages}

    # What each release file must hold, worked out from the tables here.
    pinned = {}
    for name, pin, _, used_by in rows(pins):
        for dependency_set in used_by.split(","):
            pinned.setdefault(dependency_set, []).append((name, pin))
    expected = {}
    for entry, dependency_set, machine in rows(release_files):
        components = set()
        if dependency_set != "-":
            components.add(("robopost", version))
            for one_set in dependency_set.split(","):
                components.update(pinned.get(one_set, []))
        for binary in ([] if machine == "-" else machine.split(",")):
            source = installed_source(binary)
            if source is None:
                problems.append(f"{binary} is not installed on this machine")
            else:
                components.add(source)
        if entry.startswith("source:"):
            source = installed_source(entry[len("source:"):])
            names = [name for name in os.listdir(dist) if source and
                     name.startswith(source[0] + "_")]
            if not any(name.endswith(".dsc") for name in names):
                problems.append(f"no source package for {entry} in {dist}")
        else:
            names = [entry.replace("VERSION", version)]
        for name in names:
            expected[name] = components

    on_disk = {name for name in os.listdir(dist)
               if name != "SHA256SUMS" and not name.startswith("SHA256SUMS.")
               and name != os.path.basename(sbom)}
    if set(expected) != on_disk:
        problems.append(f"the release files table gives {sorted(expected)}, "
                        f"dist holds {sorted(on_disk)}")
    if set(by_file) != set(expected):
        problems.append(f"the SBOM describes {sorted(by_file)}, not "
                        f"{sorted(expected)}")

    licensing = get_spdx_licensing()
    for name, spdx in sorted(by_file.items()):
        package = packages[spdx]
        path = os.path.join(dist, name)
        if os.path.exists(path):
            with open(path, "rb") as file:
                actual = hashlib.sha256(file.read()).hexdigest()
            if package.get("checksums") != [{"algorithm": "SHA256",
                                             "checksumValue": actual}]:
                problems.append(f"{name}: the checksum is not the file's")
        found = set()
        for component_id in contains.get(spdx, ()):
            component = packages.get(component_id)
            if component is None:
                problems.append(f"{name} contains {component_id}, which is "
                                "not described")
                continue
            found.add((component["name"], component["versionInfo"]))
        if name in expected and found != expected[name]:
            problems.append(
                f"{name}: components {sorted(found)}, not "
                f"{sorted(expected[name])} (the pins, the release files "
                "table and dpkg-query)")

    for package in doc["packages"]:
        label = f"{package['name']} {package.get('versionInfo')}"
        for field in ("licenseDeclared", "licenseConcluded"):
            value = package.get(field, "")
            if value in ("NOASSERTION", "NONE"):
                continue
            info = licensing.validate(value, strict=True)
            if info.errors or info.invalid_symbols:
                problems.append(f"{label}: {field} {value!r} is not an SPDX "
                                f"expression: {info.errors}")
        if package.get("packageFileName"):
            continue
        quoted = urllib.parse.quote(package["versionInfo"], safe=".-_~")
        want = (f"pkg:generic/robopost@{quoted}"
                if package["name"] == "robopost" else
                f"pkg:deb/debian/{package['name']}@{quoted}?arch=source")
        purls = [ref["referenceLocator"] for ref in
                 package.get("externalRefs", [])
                 if ref.get("referenceType") == "purl"]
        if purls != [want]:
            problems.append(f"{label}: package URL {purls}, not {[want]}")
        location = package.get("downloadLocation")
        if package["name"] != "robopost" and location != (
                f"https://snapshot.debian.org/package/{package['name']}/"
                f"{quoted}/"):
            problems.append(f"{label}: download location {location!r}")
    return problems


if __name__ == "__main__":
    if len(sys.argv) != 7:
        raise SystemExit(__doc__.strip().splitlines()[-1])
    found = check(*sys.argv[1:6], int(sys.argv[6]))
    for problem in found:
        print(f"sbom-check: {problem}", file=sys.stderr)
    sys.exit(1 if found else 0)
