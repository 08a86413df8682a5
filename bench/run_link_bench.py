#!/usr/bin/env python3
"""Times the refresh of all three sheets over a link with a round-trip time, where round trips cost.

The service has two hosts, as the real one: the export host answers each sheet's export with 307,
a cookie and a Location on the content host, which serves the CSV. Clients reach both only
through bench/delay_proxy.py, started anew for each round-trip time. Contenders, run side by
side in interleaved rounds:
  (a) curl -L once per sheet: three processes, each following the redirect
  (b) the Python standard-library script (urllib follows the redirect)
  (c) dbrefresh
  (d) with --windows-tool: dbrefresh.exe under Wine (whose WinHTTP pools connections across
      sessions, unlike Windows': the run's one session is what carries over to Windows)
Each is measured as bench/benchlib.py says; the proxy's counts before and after a run give the
connections it opened to each host. Before the rounds, one curl of a tiny file through the
proxy shows what a lone HTTPS fetch costs: TCP connect 1 round trip, TLS 1.3 one more, the
request a third.

The script and dbrefresh (both flavours) must write the same bytes; if they do not, this fails loudly.
"""
import argparse
import json
import pathlib
import signal
import statistics
import subprocess
import sys
import time

from benchlib import (BENCH_DIR, GIDS, KIB, BenchFailure, Contender, become_subreaper,
                      clear_outputs, contender_environment, export_url, generated_sheets,
                      outputs_differ, python_contender, run_contender, run_measured,
                      run_reporting_failure, serve, stop_on_terminate, tool_contender)

WINE = "/usr/lib/wine/wine64"
PROBE_FILE = "probe.txt"
PROBE_BYTES = 1024
PROBES = 3
PROXY_START_LIMIT_S = 10
PROXY_STOP_LIMIT_S = 10
# The proxy ends by itself after this, should this script die without stopping it.
PROXY_LIFETIME_S = 900


def port_pair(text):
    listen, _, target = text.partition(":")
    return int(listen), int(target)


class ProxyProcess:
    """bench/delay_proxy.py for one round-trip time, in front of the export and content hosts."""

    def __init__(self, rtt_ms, export, content, work):
        self.rtt_ms = rtt_ms
        self.forwards = [export, content]
        self.counts_path = work / ("proxy-counts-%gms.json" % rtt_ms)
        self.log_path = work / "logs" / ("proxy-%gms.log" % rtt_ms)
        self.process = None

    def __enter__(self):
        self.counts_path.unlink(missing_ok=True)
        argv = [sys.executable, str(BENCH_DIR / "delay_proxy.py"), "--rtt-ms", str(self.rtt_ms),
                "--counts", str(self.counts_path), "--lifetime", str(PROXY_LIFETIME_S)]
        for listen, target in self.forwards:
            argv += ["--forward", "%d:%d" % (listen, target)]
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                            stderr=subprocess.STDOUT)
        # The counts file appears once every listener is up.
        deadline = time.monotonic() + PROXY_START_LIMIT_S
        while not self.counts_path.exists():
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.__exit__(None, None, None)
                raise BenchFailure("the delay proxy did not start: " +
                                   self.log_path.read_text(errors="replace")[-2000:])
            time.sleep(0.02)
        return self

    def __exit__(self, *exception):
        self.process.terminate()
        try:
            self.process.wait(PROXY_STOP_LIMIT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def connections(self):
        """Connections accepted so far: (to the export host, to the content host)."""
        counts = json.loads(self.counts_path.read_text())
        return tuple(counts[str(listen)] for listen, _ in self.forwards)


def make_contenders(args, export_host, work):
    urls = [export_url(export_host, args.document_id, gid) for gid in GIDS]
    curl_each = ('ca=$1; shift; for url; do '
                 'curl -sS --fail -L --cacert "$ca" -o /dev/null "$url" || exit; done')
    contenders = [
        Contender("(a) curl -L per sheet", ["sh", "-c", curl_each, "curl-each", args.ca] + urls),
        python_contender("(b) Python urllib", export_host, args.document_id, args.ca, work),
    ]
    if args.tool:
        contenders.append(tool_contender("(c) dbrefresh", args.tool, work))
    if args.windows_tool:
        contenders.append(tool_contender("(d) dbrefresh.exe under Wine", args.windows_tool, work,
                                         runner=[WINE], folder="tool-windows"))
    return contenders


def probe(args, proxy, env, logs):
    """Round trips of a bare curl of a tiny file on the content host, by curl's own timers:
    medians of a few runs."""
    url = "https://localhost:%d/sheets/%s" % (args.content[0], PROBE_FILE)
    rtt_s = proxy.rtt_ms / 1000
    samples = []
    for _ in range(PROBES):
        measurement, stdout = run_measured(
            ["curl", "-sS", "--fail", "--cacert", args.ca, "-o", "/dev/null", "-w",
             "%{time_connect} %{time_appconnect} %{time_starttransfer} %{time_total}", url],
            env, logs / "probe")
        samples.append([float(value) / rtt_s for value in stdout.split()] +
                       [measurement.wall_s / rtt_s])
    names = ["connect", "tls", "first_byte", "total", "wall"]
    return {name: statistics.median(sample[i] for sample in samples)
            for i, name in enumerate(names)}


def check_outputs(contenders):
    by_label = {c.label[:3]: c for c in contenders}
    for key in ("(c)", "(d)"):
        tool = by_label.get(key)
        if tool is not None:
            difference = outputs_differ(by_label["(b)"].db_folder, tool.db_folder)
            if difference:
                raise BenchFailure("%s and the Python script wrote different bytes: %s" % (
                    tool.label[4:], difference))


def measure_rtt(args, rtt_ms, contenders, env, work, warm_up):
    logs = work / "logs"
    runs = {c.label: [] for c in contenders}  # (wall seconds, (export, content) connections)
    with ProxyProcess(rtt_ms, args.export, args.content, work) as proxy:
        probed = probe(args, proxy, env, logs)
        print("%g ms: bare curl of %d bytes, medians in round trips: connect %.2f, TLS done %.2f, "
              "first byte %.2f, total %.2f (process %.2f)" % (
                  rtt_ms, PROBE_BYTES, probed["connect"], probed["tls"], probed["first_byte"],
                  probed["total"], probed["wall"]), flush=True)
        if warm_up:
            for contender in contenders:
                run_contender(contender, env, logs)
        for round_index in range(args.rounds):
            clear_outputs(contenders)
            # Rotating the order keeps a contender from always following the same one.
            shift = round_index % len(contenders)
            for contender in contenders[shift:] + contenders[:shift]:
                before = proxy.connections()
                measurement = run_contender(contender, env, logs)
                after = proxy.connections()
                runs[contender.label].append(
                    (measurement.wall_s, tuple(b - a for a, b in zip(before, after))))
            check_outputs(contenders)
            print("  %g ms round %d/%d: %s" % (rtt_ms, round_index + 1, args.rounds, ", ".join(
                "%s %.3f s" % (c.label[:3], runs[c.label][-1][0]) for c in contenders)),
                flush=True)
    return probed, runs


def connections_text(counts):
    """'6 (3 + 3)' for (export, content) counts that every run shared; each kind seen otherwise."""
    kinds = sorted(set(counts))
    return " / ".join("%d (%d + %d)" % (sum(kind), kind[0], kind[1]) for kind in kinds)


def print_table(args, results, contenders):
    print()
    print("Sheets of %d KiB each; medians of %d rounds; round trips = wall / RTT; connections "
          "opened through the proxy (export host + content host)." % (args.sheet_kib, args.rounds))
    print()
    print("| RTT | contender | wall | round trips | connections | vs curl -L per sheet |")
    print("|---|---|---|---|---|---|")
    for rtt_ms, (_, runs) in results.items():
        curl_wall = statistics.median(wall for wall, _ in runs[contenders[0].label])
        for contender in contenders:
            walls = [wall for wall, _ in runs[contender.label]]
            wall = statistics.median(walls)
            print("| %g ms | %s | %.3f s | %.1f | %s | %.2f× |" % (
                rtt_ms, contender.label[4:], wall, wall / (rtt_ms / 1000),
                connections_text([counts for _, counts in runs[contender.label]]),
                wall / curl_wall))
    if len(results) >= 2:
        # wall = local time + round trips x RTT, fitted over the round-trip times: the slope is
        # what a link costs, the intercept what the contender spends on its own.
        print()
        print("| contender | round trips (fit over the RTTs) | time of its own (intercept) |")
        print("|---|---|---|")
        for contender in contenders:
            rtts_s = [rtt_ms / 1000 for rtt_ms in results]
            walls = [statistics.median(wall for wall, _ in runs[contender.label])
                     for _, runs in results.values()]
            slope, intercept = statistics.linear_regression(rtts_s, walls)
            print("| %s | %.1f | %.3f s |" % (contender.label[4:], slope, intercept))
    print()
    print("Bare curl of %d bytes, medians of %d runs by curl's timers. Its connect returns at "
          "once on loopback; the proxy holds the first bytes a round trip instead, so TLS ends "
          "at 2." % (PROBE_BYTES, PROBES))
    print()
    print("| RTT | connect | TLS done | first byte | total | process wall |")
    print("|---|---|---|---|---|---|")
    for rtt_ms, (probed, _) in results.items():
        print("| %g ms | %.2f RTT | %.2f RTT | %.2f RTT | %.2f RTT | %.2f RTT |" % (
            rtt_ms, probed["connect"], probed["tls"], probed["first_byte"], probed["total"],
            probed["wall"]))


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--export", type=port_pair, required=True, metavar="PROXY:SERVICE",
                        help="loopback ports of the export host: the proxy's and the service's")
    parser.add_argument("--content", type=port_pair, required=True, metavar="PROXY:SERVICE",
                        help="loopback ports of the content host: the proxy's and the service's")
    parser.add_argument("--document-id", required=True)
    parser.add_argument("--ca", required=True, help="PEM file of the service's authority")
    parser.add_argument("--served-dir", required=True,
                        help="folder the content host serves under /sheets/")
    parser.add_argument("--cache", required=True, help="folder to keep generated sheets in")
    parser.add_argument("--work", required=True, help="scratch folder for outputs and logs")
    parser.add_argument("--tool", help="the dbrefresh executable; left out, only (a) and (b) run")
    parser.add_argument("--windows-tool",
                        help="dbrefresh.exe, run under Wine (this process then runs where Wine's "
                             "server and prefix are ready)")
    parser.add_argument("--rtts", default="20,50,150",
                        help="round-trip times in ms, comma-separated")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--sheet-kib", type=int, default=256)
    return parser.parse_args()


def main():
    signal.signal(signal.SIGTERM, stop_on_terminate)
    args = parse_arguments()
    work = pathlib.Path(args.work)
    (work / "logs").mkdir(parents=True, exist_ok=True)
    env = contender_environment()
    become_subreaper()
    export_host = "127.0.0.1:%d" % args.export[0]
    served_dir = pathlib.Path(args.served_dir)
    serve(served_dir, generated_sheets(args.cache, args.sheet_kib * KIB, seed_base=args.sheet_kib))
    (served_dir / PROBE_FILE).write_bytes(b"x" * (PROBE_BYTES - 1) + b"\n")
    contenders = make_contenders(args, export_host, work)
    results = {}
    started = time.monotonic()

    def measure():
        for index, rtt_text in enumerate(args.rtts.split(",")):
            results[float(rtt_text)] = measure_rtt(args, float(rtt_text), contenders, env, work,
                                                   warm_up=index == 0)

    status = run_reporting_failure(measure)
    if status:
        return status
    tools = [c.label[4:] for c in contenders if c.label[:3] in ("(c)", "(d)")]
    if not tools:
        print("outputs: not compared (dbrefresh not built)")
    else:
        print("outputs: %s and the Python script wrote the same bytes in every round" %
              " and ".join(tools))
    print_table(args, results, contenders)
    print("\nmeasured in %.0f s" % (time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
