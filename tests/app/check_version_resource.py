#!/usr/bin/env python3
"""Reads the resources of a Windows executable back with windres and checks them against the
build's settings: the version resource carries the project's version, the product name, and the
document and service it was built for; the manifest names Windows Vista to 11 and changes
neither the long-path rules nor the ANSI code page.

check_version_resource.py WINDRES EXE VERSION HOST DOCUMENT_ID
"""

import re
import subprocess
import sys

SUPPORTED_OS = {
    "e2011457-1546-43c5-a5fe-008deee3d3f0": "Vista",
    "35138b9a-5d96-4fbd-8e2d-a2440225f93a": "7",
    "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38": "8",
    "1f676c76-80e1-4239-95bb-83d0f6d0da78": "8.1",
    "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a": "10 and 11",
}


def manifest_text(rc):
    """The manifest's XML: the quoted lines of the RT_MANIFEST block, unescaped."""
    block = re.search(r"^1 24 /\* RT_MANIFEST \*/\s*\nBEGIN\n(.*?)\nEND", rc, re.M | re.S)
    if not block:
        return None
    lines = re.findall(r'^\s*"(.*)"\s*$', block.group(1), re.M)
    return "".join(line.replace('""', '"').replace("\\n", "\n") for line in lines)


def main():
    windres, exe, version, host, document_id = sys.argv[1:6]
    rc = subprocess.run([windres, "-i", exe, "-O", "rc"], check=True, capture_output=True,
                        text=True, errors="replace").stdout
    failures = []

    def expect(condition, what):
        if not condition:
            failures.append(what)

    numbers = ", ".join(version.split(".") + ["0"])
    for field in ("FILEVERSION", "PRODUCTVERSION"):
        found = re.search(rf"^\s*{field} (.*)$", rc, re.M)
        expect(found and found.group(1).strip() == numbers,
               f"{field} is {found.group(1) if found else 'missing'}, not {numbers}")
    values = dict(re.findall(r'VALUE "(\w+)", "(.*)"', rc))
    for name, wanted in (("FileVersion", version), ("ProductVersion", version),
                         ("ProductName", "dbrefresh"), ("OriginalFilename", "dbrefresh.exe"),
                         ("Comments", f"Document {document_id} on {host}")):
        expect(values.get(name) == wanted, f"{name} is {values.get(name)!r}, not {wanted!r}")

    manifest = manifest_text(rc)
    expect(manifest is not None, "no manifest")
    manifest = manifest or ""
    named = set(re.findall(r'supportedOS Id="\{([0-9a-f-]+)\}"', manifest))
    for guid, system in SUPPORTED_OS.items():
        expect(guid in named, f"the manifest does not name Windows {system}")
    expect('level="asInvoker"' in manifest, "the manifest does not run as the invoker")
    for setting in ("longPathAware", "activeCodePage"):
        expect(not re.search(rf"<(\w+:)?{setting}\b", manifest), f"the manifest sets {setting}")

    for failure in failures:
        print(f"{exe}: {failure}", file=sys.stderr)
    if not failures:
        print(f"{exe}: version {version}, document {document_id} on {host}, manifest as wanted")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
