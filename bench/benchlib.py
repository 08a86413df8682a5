"""What the end-to-end benchmarks share: the sheets, measured runs of a contender, output checks.

Each contender runs in a process group of its own. os.wait4 gives its wall time, CPU time and
peak resident memory; for a shell script these cover every process it waited for (the kernel
adds a reaped child's usage to its parent's and keeps the largest maxrss).
"""
import ctypes
import filecmp
import hashlib
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import threading
import time

BENCH_DIR = pathlib.Path(__file__).resolve().parent
KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB

# Served file, written file, generator layout; in the order the tool fetches them.
SHEETS = [
    ("NpcList.csv", "NpcList.txt", "npc"),
    ("MapDB.csv", "MapDB.txt", "map"),
    ("PortalList.csv", "PortalList.txt", "portal"),
]
GIDS = ["330495422", "979599249", "1788870893"]

CHILD_TIME_LIMIT_S = 600
PROXY_VARIABLES = ["http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"]


class BenchFailure(Exception):
    pass


class Measurement:
    def __init__(self, wall_s, cpu_s, max_rss_bytes):
        self.wall_s = wall_s
        self.cpu_s = cpu_s
        self.max_rss_bytes = max_rss_bytes


class Contender:
    def __init__(self, label, argv, db_folder=None, prints_nothing=False):
        self.label = label
        self.argv = argv
        self.db_folder = db_folder
        self.prints_nothing = prints_nothing
        self.measurements = []


# A process exec'ed straight from this one would report this process's peak as its own maxrss
# (exec keeps the old memory's high-water mark). So a tiny shell starts each contender in the
# background and exits; this process, a child subreaper, adopts the contender and reaps it.
PR_SET_CHILD_SUBREAPER = 36
LAUNCHER = ["/bin/sh", "-c", '"$@" 3>&- & echo $! >&3', "launch"]


def run_reporting_failure(measure):
    """Runs `measure`; returns 0, or 1 after saying how the benchmark failed, or 130 after an
    interrupt."""
    try:
        measure()
    except BenchFailure as failure:
        print("\nBENCHMARK FAILED: %s" % failure, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("\nbenchmark interrupted", file=sys.stderr)
        return 130
    return 0


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def contender_environment():
    """This process's environment without proxy settings, so that contenders talk directly."""
    env = {k: v for k, v in os.environ.items() if k not in PROXY_VARIABLES}
    env["no_proxy"] = env["NO_PROXY"] = "127.0.0.1,localhost"
    return env


def stop_on_terminate(signal_number, frame):
    # Unwinds like Ctrl+C, so that the running contender's group is killed on the way out.
    raise KeyboardInterrupt


def run_measured(argv, env, log_prefix):
    """Runs argv to its end in a process group of its own and measures it with wait4."""
    executable = shutil.which(argv[0])
    if executable is None:
        raise BenchFailure("not found: %s" % argv[0])
    stdout_path = str(log_prefix) + ".out"
    stderr_path = str(log_prefix) + ".err"
    pid_path = str(log_prefix) + ".pid"
    write_flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC
    file_actions = [
        (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, stdout_path, write_flags, 0o644),
        (os.POSIX_SPAWN_OPEN, 2, stderr_path, write_flags, 0o644),
        (os.POSIX_SPAWN_OPEN, 3, pid_path, write_flags, 0o644),
    ]
    started = time.perf_counter()
    group = os.posix_spawn(LAUNCHER[0], LAUNCHER + [executable] + argv[1:], env,
                           file_actions=file_actions, setpgroup=0)
    # A contender that hangs is killed, group and all, so that a run always ends.
    watchdog = threading.Timer(CHILD_TIME_LIMIT_S, os.killpg, (group, signal.SIGKILL))
    watchdog.start()
    try:
        _, launcher_status, _ = os.wait4(group, 0)
        if os.waitstatus_to_exitcode(launcher_status) != 0:
            raise BenchFailure("could not start %s" % argv[0])
        pid = int(pathlib.Path(pid_path).read_text())
        _, status, usage = os.wait4(pid, 0)
    except BaseException:
        try:
            os.killpg(group, signal.SIGKILL)
        except ProcessLookupError:
            pass
        raise
    finally:
        watchdog.cancel()
    wall_s = time.perf_counter() - started
    # The group's stragglers, if any, do not outlive the measurement.
    try:
        os.killpg(group, signal.SIGKILL)
    except ProcessLookupError:
        pass
    stdout = pathlib.Path(stdout_path).read_bytes()
    stderr = pathlib.Path(stderr_path).read_bytes()
    if os.waitstatus_to_exitcode(status) != 0:
        raise BenchFailure("%s exited with %d\nstdout: %s\nstderr: %s" % (
            " ".join(argv), os.waitstatus_to_exitcode(status),
            stdout[:2000].decode("utf-8", "replace"), stderr[:2000].decode("utf-8", "replace")))
    # ru_maxrss is in KiB on Linux. The contender's usage includes the children it waited for,
    # so a shell script's CPU time is its processes' sum and its maxrss their largest.
    return Measurement(wall_s, usage.ru_utime + usage.ru_stime, usage.ru_maxrss * 1024), stdout


def run_contender(contender, env, logs):
    """One measured run of a contender, which must print nothing if it says so."""
    # Dirty pages of the previous contender are written out now, not during this one.
    os.sync()
    measurement, stdout = run_measured(contender.argv, env, logs / contender.label.split()[0])
    if contender.prints_nothing and stdout:
        raise BenchFailure("%s printed: %r" % (contender.label, stdout[:2000]))
    return measurement


def export_url(host, document_id, gid):
    return "https://%s/spreadsheets/d/%s/export?format=csv&id=%s&gid=%s" % (
        host, document_id, document_id, gid)


def size_label(size_bytes):
    return "%dMiB" % (size_bytes // MIB) if size_bytes % MIB == 0 else "%dKiB" % (size_bytes // KIB)


def generated_sheets(cache_root, size_bytes, seed_base):
    """The three sheet exports of one size, made once and kept for later runs."""
    generator = BENCH_DIR / "make_sheet.py"
    stamp = hashlib.sha256(generator.read_bytes()).hexdigest()[:12]
    folder = pathlib.Path(cache_root) / ("sheets-" + stamp) / size_label(size_bytes)
    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    for index, (served_name, _, layout) in enumerate(SHEETS):
        path = folder / served_name
        if not path.exists():
            partial = path.with_suffix(".partial")
            subprocess.run([sys.executable, str(generator), "--layout", layout,
                            "--bytes", str(size_bytes), "--seed", str(seed_base + index),
                            "--output", str(partial)], check=True, timeout=CHILD_TIME_LIMIT_S)
            os.replace(partial, path)
        paths.append(path)
    return paths


def serve(served_dir, sheet_paths):
    """Points the service's files at these sheets."""
    for (served_name, _, _), path in zip(SHEETS, sheet_paths):
        link = pathlib.Path(served_dir) / served_name
        staging = pathlib.Path(served_dir) / (served_name + ".new")
        if staging.is_symlink() or staging.exists():
            staging.unlink()
        staging.symlink_to(path)
        os.replace(staging, link)


def first_difference(left, right):
    a = left.read_bytes()
    b = right.read_bytes()
    limit = min(len(a), len(b))
    for start in range(0, limit, MIB):
        if a[start:start + MIB] != b[start:start + MIB]:
            offset = start + next(i for i in range(min(MIB, limit - start))
                                  if a[start + i] != b[start + i])
            return "first differing byte at offset %d: %r vs %r" % (
                offset, a[max(0, offset - 16):offset + 16], b[max(0, offset - 16):offset + 16])
    return "sizes %d vs %d" % (len(a), len(b))


def outputs_differ(reference, other):
    """None if both folders hold the same three files, else what differs."""
    for _, file_name, _ in SHEETS:
        left = reference / file_name
        right = other / file_name
        if not left.exists() or not right.exists():
            return "%s missing" % (left if not left.exists() else right)
        if not filecmp.cmp(left, right, shallow=False):
            return "%s: %s" % (file_name, first_difference(left, right))
    return None


def clear_outputs(contenders):
    for contender in contenders:
        if contender.db_folder is not None:
            for _, file_name, _ in SHEETS:
                (contender.db_folder / file_name).unlink(missing_ok=True)


def tool_contender(label, tool, work, runner=(), folder="tool"):
    """dbrefresh copied, under its own name, into a folder of its own with the BrannocData/db
    folder it writes to; started through `runner` (such as Wine) when one is given."""
    tool_folder = work / folder
    tool_db = tool_folder / "BrannocData" / "db"
    tool_db.mkdir(parents=True, exist_ok=True)
    copy = tool_folder / pathlib.Path(tool).name
    shutil.copy2(tool, copy)
    return Contender(label, list(runner) + [str(copy)], tool_db, prints_nothing=True)


def python_contender(label, host, document_id, ca, work):
    python_db = work / "python" / "BrannocData" / "db"
    python_db.mkdir(parents=True, exist_ok=True)
    return Contender(
        label,
        [sys.executable, str(BENCH_DIR / "refresh_sheets.py"), "--host", host,
         "--document-id", document_id, "--ca", ca, "--folder", str(python_db)],
        python_db)
