#!/usr/bin/env python3
"""Runs a command beside a stand-in of the spreadsheet service, for test programs that cannot
start one themselves (a Windows test program under Wine).

python3 with_standin.py [--wine-paths] [--certs DIR] -- COMMAND [ARG...]

Makes fresh test certificates (standin.py make-certs) in DIR, or in a temporary folder that is
removed afterwards, starts `standin.py serve --port 0` on them, and runs COMMAND with two more
variables in its environment:
  DBREFRESH_STANDIN_PORTS   "main=P wrong-host=P untrusted=P expired=P client-cert=P plain=P
                            silent=P", the listeners' loopback ports (see standin.py)
  DBREFRESH_STANDIN_CERTS   the certificates' folder; with --wine-paths as a Windows program
                            under Wine names it (Z:/...)
Exits with COMMAND's status. The stand-in stops when COMMAND ends (its standard input is a pipe
that closes then), at the latest after an hour.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

STANDIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "standin.py")
START_TIMEOUT = 60  # seconds for the stand-in to listen


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--wine-paths", action="store_true")
    parser.add_argument("--certs")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command")

    scratch = None if args.certs else tempfile.mkdtemp(prefix="standin-certs-")
    certs = os.path.abspath(args.certs or scratch)
    try:
        subprocess.run([sys.executable, STANDIN, "make-certs", certs], check=True,
                       stdout=subprocess.DEVNULL, timeout=START_TIMEOUT)
        server = subprocess.Popen(
            [sys.executable, STANDIN, "serve", "--certs", certs, "--port", "0",
             "--lifetime", "3600"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            ports = []
            for line in server.stdout:
                words = line.split()
                if words[:1] == ["READY"]:
                    ports.append("main=" + words[1])
                elif words[:1] == ["LISTENER"]:
                    ports.append(words[1] + "=" + words[2])
                elif words[:1] == ["END"]:
                    break
            else:
                sys.exit("with_standin: the stand-in did not start")
            environment = dict(os.environ)
            environment["DBREFRESH_STANDIN_PORTS"] = " ".join(ports)
            environment["DBREFRESH_STANDIN_CERTS"] = "Z:" + certs if args.wine_paths else certs
            return subprocess.run(command, env=environment).returncode
        finally:
            server.stdin.close()
            try:
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
    finally:
        if scratch:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
