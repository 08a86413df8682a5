#!/usr/bin/env python3
"""The refresh done the plain way, with Python's standard library only.

For each sheet in order: fetch the CSV export over HTTPS, decode it strictly as UTF-8, append
CR LF, empty every line that holds nothing but commas, encode it in cp932 and replace the data
file (temporary file, flushed to disk, renamed over the old one).
"""
import argparse
import os
import re
import ssl
import sys
import urllib.request

SHEETS = [
    ("330495422", "NpcList.txt"),
    ("979599249", "MapDB.txt"),
    ("1788870893", "PortalList.txt"),
]

# LF, VT, FF, CR (CR LF is two breaks with nothing between), NEL, LINE and PARAGRAPH SEPARATOR.
# re's ^ and $ only know LF, so a line's edges are spelt out with lookarounds.
LINE_BREAKS = "\n\x0b\x0c\r\x85\u2028\u2029"
COMMA_ONLY_LINE = re.compile("(?<![^%s]),+(?![^%s])" % (LINE_BREAKS, LINE_BREAKS))


def refresh(host, document_id, context, folder):
    for gid, file_name in SHEETS:
        url = "https://%s/spreadsheets/d/%s/export?format=csv&id=%s&gid=%s" % (
            host, document_id, document_id, gid)
        with urllib.request.urlopen(url, context=context, timeout=60) as answer:
            body = answer.read()
        text = body.decode("utf-8") + "\r\n"
        text = COMMA_ONLY_LINE.sub("", text)
        data = text.encode("cp932", errors="replace")
        destination = os.path.join(folder, file_name)
        temporary = destination + ".tmp"
        with open(temporary, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, destination)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", required=True, help="host:port of the service")
    parser.add_argument("--document-id", required=True)
    parser.add_argument("--ca", required=True, help="PEM file of the trusted authority")
    parser.add_argument("--folder", required=True, help="the BrannocData/db folder to write into")
    args = parser.parse_args()
    context = ssl.create_default_context(cafile=args.ca)
    try:
        refresh(args.host, args.document_id, context, args.folder)
    except (OSError, UnicodeError) as failure:
        print("refresh_sheets: %s" % failure, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
