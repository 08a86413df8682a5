#!/usr/bin/env python3
"""Times the refresh of all three sheets end to end against a loopback HTTPS service.

Contenders, run side by side in interleaved rounds for each sheet size:
  (a) curl fetching the three exports to /dev/null, each over a connection of its own: the
      transfer floor
  (b) a shell pipeline, curl | sed | iconv per sheet
  (c) a Python standard-library script doing the whole job
  (d) dbrefresh itself
Each is measured as bench/benchlib.py says.

The script and dbrefresh must write the same bytes; if they do not, this fails loudly.
Afterwards the micro-benchmarks found in the build run, and every target gets a PASS/MISS line.
"""
import argparse
import json
import os
import pathlib
import signal
import statistics
import subprocess
import sys

from benchlib import (BENCH_DIR, GIB, GIDS, MIB, BenchFailure, Contender, become_subreaper,
                      clear_outputs, contender_environment, export_url, generated_sheets,
                      outputs_differ, python_contender, run_contender, run_measured,
                      run_reporting_failure, serve, stop_on_terminate, tool_contender)

MICRO_TIME_LIMIT_S = 300


def make_contenders(args, work):
    contenders = []
    # One process, but a connection and a full handshake of its own per sheet, as dbrefresh
    # made them before its sheets shared a connection: the floor stays where it was set.
    floor_argv = ["curl", "-sS", "--fail", "--cacert", args.ca, "--no-sessionid",
                  "-H", "Connection: close"]
    for gid in GIDS:
        floor_argv += ["-o", "/dev/null", export_url(args.host, args.document_id, gid)]
    contenders.append(Contender("(a) curl to /dev/null", floor_argv))

    pipeline_db = work / "pipeline" / "BrannocData" / "db"
    pipeline_db.mkdir(parents=True, exist_ok=True)
    contenders.append(Contender(
        "(b) curl | sed | iconv",
        ["bash", str(BENCH_DIR / "refresh_sheets_pipeline.sh"), args.host, args.document_id,
         args.ca, str(pipeline_db)],
        pipeline_db))

    contenders.append(python_contender("(c) Python script", args.host, args.document_id, args.ca,
                                       work))
    if args.tool:
        contenders.append(tool_contender("(d) dbrefresh", args.tool, work))
    return contenders


def run_round(contenders, round_index, env, logs, record):
    # Rotating the order keeps a contender from always following the same one.
    shift = round_index % len(contenders)
    for contender in contenders[shift:] + contenders[:shift]:
        measurement = run_contender(contender, env, logs)
        if record:
            contender.measurements.append(measurement)


def check_outputs(contenders, notes):
    by_label = {c.label[:3]: c for c in contenders}
    python = by_label["(c)"]
    tool = by_label.get("(d)")
    if tool is not None:
        difference = outputs_differ(python.db_folder, tool.db_folder)
        if difference:
            raise BenchFailure("dbrefresh and the Python script wrote different bytes: " + difference)
        notes.add("dbrefresh and the Python script wrote the same bytes")
    pipeline_difference = outputs_differ(python.db_folder, by_label["(b)"].db_folder)
    notes.add("the shell pipeline wrote " + ("the same bytes as well" if pipeline_difference is None
                                              else "other bytes: " + pipeline_difference))


def seconds(value):
    return "%.3f s" % value


def print_pass(size_mib, sheet_paths, contenders, notes):
    bodies = [p.stat().st_size for p in sheet_paths]
    rounds = len(contenders[0].measurements)
    print()
    print("== %d MiB a sheet: bodies %s bytes, %d rounds ==" % (
        size_mib, " / ".join(str(b) for b in bodies), rounds))
    print("%-26s %10s %21s %10s %12s" % ("contender", "wall med", "wall min..max", "CPU med",
                                          "peak RSS"))
    summary = {"largest_body": max(bodies)}
    for contender in contenders:
        walls = [m.wall_s for m in contender.measurements]
        cpus = [m.cpu_s for m in contender.measurements]
        peak = max(m.max_rss_bytes for m in contender.measurements)
        summary[contender.label[:3]] = (statistics.median(walls), statistics.median(cpus), peak)
        print("%-26s %10s %10.3f..%-8.3f %10s %8.1f MiB" % (
            contender.label, seconds(statistics.median(walls)), min(walls), max(walls),
            seconds(statistics.median(cpus)), peak / MIB))
    if "(d)" in summary:
        tool_wall = summary["(d)"][0]
        for key, name in [("(a)", "curl floor"), ("(b)", "shell pipeline"), ("(c)", "Python script")]:
            print("dbrefresh wall / %-15s %6.3fx" % (name + ":", tool_wall / summary[key][0]))
        print("dbrefresh peak RSS / one sheet's body: %.2fx (largest body %.1f MiB)" % (
            summary["(d)"][2] / summary["largest_body"], summary["largest_body"] / MIB))
    for note in sorted(notes):
        print("outputs: " + note)
    return summary


def measure_size(args, size_mib, rounds, contenders, env, work, warm_up):
    sheet_paths = generated_sheets(args.cache, size_mib * MIB, seed_base=size_mib * 10)
    serve(pathlib.Path(args.served_dir), sheet_paths)
    for contender in contenders:
        contender.measurements = []
    logs = work / "logs"
    logs.mkdir(exist_ok=True)
    notes = set()
    if warm_up:
        run_round(contenders, 0, env, logs, record=False)
    else:
        # At least the served files come from the page cache in every measured round.
        run_measured(contenders[0].argv, env, logs / "warm-up")
    for round_index in range(rounds):
        clear_outputs(contenders)
        run_round(contenders, round_index, env, logs, record=True)
        check_outputs(contenders, notes)
        print("  %d MiB round %d/%d: %s" % (size_mib, round_index + 1, rounds, ", ".join(
            "%s %.3f s" % (c.label[:3], c.measurements[-1].wall_s) for c in contenders)), flush=True)
    return print_pass(size_mib, sheet_paths, contenders, notes)


MICRO_TARGETS = [
    # Target name, words in the binary's name that mark it, least bytes per second, and words
    # of the cases the target is about (empty: every case).
    ("UTF-8 validation on a mostly-ASCII sheet", ("utf8", "utf_8", "validat"), 2 * GIB, "2 GiB/s",
     ("mostlyascii",)),
    ("comma-line blanking", ("blank",), 1 * GIB, "1 GiB/s", ()),
    ("code page 932 conversion", ("cp932", "932", "shift", "sjis"), 800 * MIB, "800 MiB/s", ()),
]


YARDSTICK_WORDS = ("iconv", "plain", "baseline", "reference", "naive", "memcpy", "memchr",
                   "strlen", "copy")


def run_micro_benchmarks(micro_dir, min_time):
    """Runs every *_bench binary; returns {binary name: [(benchmark, bytes per second)]}."""
    results = {}
    folder = pathlib.Path(micro_dir)
    binaries = sorted(p for p in folder.glob("*_bench") if p.is_file() and os.access(p, os.X_OK)) \
        if folder.is_dir() else []
    print()
    print("== micro-benchmarks (%s) ==" % micro_dir)
    if not binaries:
        print("no micro-benchmark binaries found")
    for binary in binaries:
        run = subprocess.run([str(binary), "--benchmark_min_time=%s" % min_time,
                              "--benchmark_format=json"], capture_output=True, text=True,
                             timeout=MICRO_TIME_LIMIT_S, check=False)
        if run.returncode != 0:
            raise BenchFailure("%s exited with %d: %s" % (binary.name, run.returncode,
                                                          run.stderr[-2000:]))
        rows = []
        for entry in json.loads(run.stdout).get("benchmarks", []):
            if entry.get("run_type", "iteration") != "iteration" or "bytes_per_second" not in entry:
                continue
            rows.append((entry["name"], float(entry["bytes_per_second"])))
            print("%-66s %10.1f MB/s %8.1f MiB/s %6.2f GiB/s" % (
                binary.name + " " + entry["name"], rows[-1][1] / 1e6, rows[-1][1] / MIB,
                rows[-1][1] / GIB))
        results[binary.name] = rows
    return results


def print_targets(summaries, micro_results, quick, have_tool):
    print()
    print("== targets ==")

    def verdict(name, ratio_text, met):
        print("%-4s %s: %s" % ("PASS" if met else "MISS", name, ratio_text))

    def unmeasured(name, why):
        print("---- %s: not measured (%s)" % (name, why))

    large = summaries.get(100)
    small = summaries.get(1)
    end_to_end = [
        ("dbrefresh wall <= 0.2x Python script at 100 MiB", large, "(c)", 0.2),
        ("dbrefresh wall <= 0.35x shell pipeline at 100 MiB", large, "(b)", 0.35),
        ("dbrefresh wall <= 1.6x curl floor at 100 MiB", large, "(a)", 1.6),
        ("dbrefresh wall <= 1.15x curl floor at 1 MiB", small, "(a)", 1.15),
    ]
    for name, summary, key, limit in end_to_end:
        if not have_tool:
            unmeasured(name, "dbrefresh not built")
        elif summary is None:
            unmeasured(name, "--quick" if quick else "size not run")
        else:
            ratio = summary["(d)"][0] / summary[key][0]
            verdict(name, "%.3fx" % ratio, ratio <= limit)
    rss_name = "dbrefresh peak RSS < 32 MiB at every size"
    if not have_tool:
        unmeasured(rss_name, "dbrefresh not built")
    else:
        peak = max(summary["(d)"][2] for summary in summaries.values())
        verdict(rss_name, "%.1f MiB" % (peak / 1048576), peak < 32 * 1048576)

    for name, words, least, least_text, case_words in MICRO_TARGETS:
        rows = [(binary, bench, rate) for binary, found in micro_results.items()
                if any(word in binary.lower() for word in words) for bench, rate in found
                if not case_words or any(word in bench.lower() for word in case_words)]
        title = "%s >= %s" % (name, least_text)
        if not rows:
            unmeasured(title, "no such micro-benchmark")
            continue
        # Yardsticks (glibc's iconv, memchr and the like) run beside the tool's own code in
        # some binaries; they are shown above but do not count. The slowest own case decides.
        own = [row for row in rows if not any(word in row[1].lower() for word in YARDSTICK_WORDS)]
        if not own:
            unmeasured(title, "only yardsticks found")
            continue
        binary, bench, rate = min(own, key=lambda row: row[2])
        verdict(title, "slowest %s %s: %.1f MiB/s" % (binary, bench, rate / MIB), rate >= least)


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", required=True, help="host:port of the loopback service")
    parser.add_argument("--document-id", required=True)
    parser.add_argument("--ca", required=True, help="PEM file of the service's authority")
    parser.add_argument("--served-dir", required=True, help="folder the service serves sheets from")
    parser.add_argument("--cache", required=True, help="folder to keep generated sheets in")
    parser.add_argument("--work", required=True, help="scratch folder for outputs and logs")
    parser.add_argument("--tool", help="the dbrefresh executable; left out, only (a)-(c) run")
    parser.add_argument("--sizes", default="1:5,20:5,100:3",
                        help="MIB:ROUNDS pairs, comma-separated")
    parser.add_argument("--micro-dir", help="folder of the micro-benchmark binaries")
    parser.add_argument("--micro-min-time", default="0.2")
    parser.add_argument("--quick", action="store_true", help="notes in the report that 100 MiB was left out")
    return parser.parse_args()


def main():
    signal.signal(signal.SIGTERM, stop_on_terminate)
    args = parse_arguments()
    work = pathlib.Path(args.work)
    env = contender_environment()
    become_subreaper()
    contenders = make_contenders(args, work)
    summaries = {}
    micro_results = {}

    def measure():
        for pass_index, pair in enumerate(args.sizes.split(",")):
            size_text, rounds_text = pair.split(":")
            summaries[int(size_text)] = measure_size(args, int(size_text), int(rounds_text),
                                                     contenders, env, work,
                                                     warm_up=pass_index == 0)
        if args.micro_dir:
            micro_results.update(run_micro_benchmarks(args.micro_dir, args.micro_min_time))

    status = run_reporting_failure(measure)
    if status:
        return status
    print_targets(summaries, micro_results, args.quick, args.tool is not None)
    return 0


if __name__ == "__main__":
    sys.exit(main())
