#!/usr/bin/env python3
"""Checks that the end users' guides explain every failure line of the README's table, and
nothing that the table no longer has; that the Linux guides' `apt install` line names the
libraries the README says the Linux executable needs; and that the README's package line for
building names what scripts/package installs to build (git aside: it gives the commit's time).

    check_guides.py README.md GUIDES_FOLDER

A row whose meaning starts with "Windows only" is required of the Windows guides alone. A guide
names a line as "Class: message" at the start of a line, the message up to its first variable
part ("…" or "..."); a message that is not a literal (in the table without backquotes) is named
by its class alone."""
import pathlib
import re
import sys

GUIDES = {
    "windows-ja.txt.in": "windows",
    "windows-en.txt.in": "windows",
    "linux-ja.txt.in": "linux",
    "linux-en.txt.in": "linux",
}
CLASS = re.compile(r"E[A-Za-z]+")


def table_lines(readme):
    """(class, fixed start of the message, systems) for each row of the failure table."""
    text = readme.read_text(encoding="utf-8")
    section = text.split("## What a failure line means", 1)[1].split("\n## ", 1)[0]
    rows = []
    for line in section.splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) != 3 or not CLASS.fullmatch(cells[0].strip("`")):
            continue
        class_name, message, meaning = cells[0].strip("`"), cells[1], cells[2]
        literal = message.startswith("`") and message.endswith("`")
        start = re.split(r"…|\(N\)", message.strip("`"))[0].rstrip() if literal else ""
        systems = {"windows"} if meaning.startswith("Windows only") else {"windows", "linux"}
        rows.append((class_name, start, systems))
    return rows


def guide_lines(guide):
    """The failure lines a guide explains: lines that start with a class name and ": "."""
    found = []
    for line in guide.read_text(encoding="utf-8").splitlines():
        match = re.match(r"(E[A-Za-z]+): (.*)$", line)
        if match:
            found.append((match.group(1), match.group(2)))
    return found


def run_time_packages(readme):
    """The Debian packages the README says the Linux executable needs at run time."""
    text = readme.read_text(encoding="utf-8")
    sentence = text.split("The Linux executable needs, at run time,", 1)[1].split(";", 1)[0]
    return set(re.findall(r"`([a-z0-9][a-z0-9.+-]*)`", sentence))


def build_packages(readme, setup):
    """(packages of the README's apt-get line for building, scripts/package's build packages)."""
    text = readme.read_text(encoding="utf-8")
    section = text.split("## For deployers", 1)[1].split("\n## ", 1)[0]
    lines = re.findall(r"^apt-get install (.+)$", section, re.MULTILINE)
    listed = re.search(r"^DBREFRESH_PACKAGING_PACKAGES=\((.*?)\)", setup.read_text(), re.S | re.M)
    return ([set(line.split()) for line in lines],
            set(re.sub(r"#.*", "", listed.group(1)).split()) if listed else set())


def install_faults(readme, folder, setup):
    faults = []
    needed = run_time_packages(readme)
    for name, system in GUIDES.items():
        if system != "linux":
            continue
        lines = re.findall(r"^ *apt install (.+)$", (folder / name).read_text(encoding="utf-8"),
                           re.MULTILINE)
        if [set(line.split()) for line in lines] != [needed]:
            faults.append(f"{name}: its apt install lines {lines} do not name {sorted(needed)}")
    readme_lines, packaging = build_packages(readme, setup)
    if readme_lines != [packaging - {"git"}]:
        faults.append(f"{readme.name}: the apt-get line for building names {readme_lines}, "
                      f"scripts/lib/setup.sh {sorted(packaging)}")
    return faults


def main():
    readme, folder = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    rows = table_lines(readme)
    if len(rows) < 10:
        print(f"the failure table of {readme} was not found ({len(rows)} rows read)")
        return 1
    faults = install_faults(readme, folder, readme.parent / "scripts" / "lib" / "setup.sh")
    for name, system in GUIDES.items():
        explained = guide_lines(folder / name)
        for class_name, start, systems in rows:
            if system not in systems:
                continue
            if not any(c == class_name and m.startswith(start) for c, m in explained):
                faults.append(f"{name}: no entry for {class_name}: {start}")
        for class_name, message in explained:
            if not any(c == class_name and message.startswith(s) and system in systems
                       for c, s, systems in rows):
                faults.append(f"{name}: {class_name}: {message} is not in the README's table")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
