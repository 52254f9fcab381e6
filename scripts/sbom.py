#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the SPDX 2.3 SBOM of the release files in DIST: each file with its
SHA-256, and every component built into it (robopost, the pinned
dependencies of its set in scripts/pins, the build machine's libraries
named in scripts/release-files at the versions dpkg-query reports), each
with its version, licence, download location and package URL. The same
files and the same machine give the same bytes: `created` is the release's
SOURCE_DATE_EPOCH and the namespace ends in a hash of everything else.
LAG, when given, is the document's comment: which security release the
static program lags and why it is published so (release.sh --lag-reason).

usage: sbom.py DIST VERSION SOURCE_DATE_EPOCH [LAG]   (the SBOM on standard
       output)
"""

import datetime
import hashlib
import json
import os
import re
import subprocess
import sys
import urllib.parse

SCRIPTS = os.path.dirname(os.path.abspath(__file__))

# Each component's licence, as an SPDX expression, by its (source) package.
LICENCES = {
    "robopost": "Apache-2.0",
    "curl": "curl",
    "nghttp2": "MIT",
    "zlib": "Zlib",
    "libyaml": "MIT",
    "openssl": "Apache-2.0",
    "glibc": "LGPL-2.1-or-later",
    "gcc-12": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "gcc-12-cross": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "gcc-mingw-w64": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "mingw-w64": "MIT AND ZPL-2.1",
    "libz-mingw-w64": "Zlib",
    "nlohmann-json3": "MIT",
}


def table(path):
    """The lines of a whitespace-separated table, comments left out."""
    with open(path, encoding="utf-8") as file:
        return [line.split() for line in file
                if line.strip() and not line.lstrip().startswith("#")]


def pins_of(dependency_set):
    """(source package, version) of each pin that `dependency_set` uses."""
    return [(name, version) for name, version, _, used_by
            in table(os.path.join(SCRIPTS, "pins"))
            if dependency_set in used_by.split(",")]


def source_of(binary):
    """(source package, source version) of an installed binary package."""
    text = subprocess.run(
        ["dpkg-query", "-W", "-f", "${source:Package} ${source:Version}",
         binary], capture_output=True, text=True, check=True).stdout
    name, version = text.split()
    return name, version


def quoted(version):
    return urllib.parse.quote(version, safe=".-_~")


def spdx_id(kind, text):
    return f"SPDXRef-{kind}-" + re.sub(r"[^A-Za-z0-9.-]", "-", text)


def debian_component(name, version):
    if name not in LICENCES:
        raise SystemExit(f"sbom: no licence known for {name}: add it to "
                         "scripts/sbom.py")
    return {
        "SPDXID": spdx_id("Package", f"{name}-{version}"),
        "name": name,
        "versionInfo": version,
        "supplier": "Organization: Debian",
        "downloadLocation":
            f"https://snapshot.debian.org/package/{name}/{quoted(version)}/",
        "filesAnalyzed": False,
        "licenseConcluded": LICENCES[name],
        "licenseDeclared": LICENCES[name],
        "copyrightText": "NOASSERTION",
        "externalRefs": [{
            "referenceCategory": "PACKAGE-MANAGER",
            "referenceType": "purl",
            "referenceLocator":
                f"pkg:deb/debian/{name}@{quoted(version)}?arch=source",
        }],
    }


def robopost_component(version):
    return {
        "SPDXID": spdx_id("Package", f"robopost-{version}"),
        "name": "robopost",
        "versionInfo": version,
        "supplier": "Organization: the robopost developers",
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "licenseConcluded": LICENCES["robopost"],
        "licenseDeclared": LICENCES["robopost"],
        "copyrightText": "Copyright 2026 the robopost developers",
        "externalRefs": [{
            "referenceCategory": "PACKAGE-MANAGER",
            "referenceType": "purl",
            "referenceLocator": f"pkg:generic/robopost@{quoted(version)}",
        }],
    }


def source_files(dist, name, version):
    """The files of source package NAME at VERSION in DIST: its .dsc and
    every file the .dsc lists."""
    dsc = f"{name}_{version.split(':', 1)[-1]}.dsc"
    with open(os.path.join(dist, dsc), encoding="utf-8") as file:
        text = file.read()
    listed = re.search(r"^Checksums-Sha256:\n((?: .*\n)+)", text, re.M)[1]
    return [dsc] + [line.split()[2] for line in listed.splitlines()]


def release_files(dist, version):
    """(file name, its components) for every line of scripts/release-files."""
    files = []
    for name, dependency_set, machine in table(
            os.path.join(SCRIPTS, "release-files")):
        components = []
        if dependency_set != "-":
            components.append(("robopost", version))
            for one_set in dependency_set.split(","):
                components += [pin for pin in pins_of(one_set)
                               if pin not in components]
        if machine != "-":
            for binary in machine.split(","):
                if source_of(binary) not in components:
                    components.append(source_of(binary))
        if name.startswith("source:"):
            names = source_files(dist, *source_of(name[len("source:"):]))
        else:
            names = [name.replace("VERSION", version)]
        files += [(file_name, components) for file_name in names]
    return files


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def document(dist, version, epoch, lag=None):
    packages, relationships, known = [], [], {}
    for file_name, components in release_files(dist, version):
        file_id = spdx_id("Release", file_name)
        packages.append({
            "SPDXID": file_id,
            "name": file_name,
            "versionInfo": version,
            "packageFileName": file_name,
            "supplier": "Organization: the robopost developers",
            "downloadLocation": "NOASSERTION",
            "filesAnalyzed": False,
            "checksums": [{"algorithm": "SHA256",
                           "checksumValue": sha256(os.path.join(dist,
                                                                file_name))}],
            "licenseConcluded": "NOASSERTION",
            "licenseDeclared": "NOASSERTION",
            "copyrightText": "NOASSERTION",
        })
        relationships.append({"spdxElementId": "SPDXRef-DOCUMENT",
                              "relationshipType": "DESCRIBES",
                              "relatedSpdxElement": file_id})
        for name, component_version in components:
            component = (robopost_component(component_version)
                         if name == "robopost"
                         else debian_component(name, component_version))
            known.setdefault(component["SPDXID"], component)
            relationships.append({"spdxElementId": file_id,
                                  "relationshipType": "CONTAINS",
                                  "relatedSpdxElement": component["SPDXID"]})
    created = datetime.datetime.fromtimestamp(
        epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    doc = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"robopost-{version}",
        "creationInfo": {
            "created": created,
            "creators": ["Organization: the robopost developers",
                         f"Tool: robopost-sbom-{version}"],
        },
        "packages": packages + sorted(known.values(),
                                      key=lambda p: p["SPDXID"]),
        "relationships": relationships,
    }
    if lag:
        doc["comment"] = lag
    doc["documentNamespace"] = (
        f"https://example.org/robopost/spdx/robopost-{version}-" +
        hashlib.sha256(serialized(doc).encode()).hexdigest())
    return doc


def serialized(doc):
    return json.dumps(doc, indent=2, ensure_ascii=False) + "\n"


if __name__ == "__main__":
    if len(sys.argv) not in (4, 5):
        raise SystemExit("usage: sbom.py DIST VERSION SOURCE_DATE_EPOCH [LAG]")
    sys.stdout.write(serialized(document(sys.argv[1], sys.argv[2],
                                         int(sys.argv[3]), *sys.argv[4:])))
