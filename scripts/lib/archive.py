#!/usr/bin/env python3
"""Archives that are the same bytes wherever, whenever and by whom they are made.

    archive.py repack SOURCE OUT EPOCH [NAME=FILE ...]
        writes OUT (.tar.gz or .zip, as SOURCE) with the files of SOURCE, each NAME=FILE taken
        from FILE instead: the members in the order of their names, every one with the time
        EPOCH (seconds since 1970, UTC), no owner (uid and gid 0, no names) and mode 0755 when
        SOURCE gave it any execute bit, 0644 otherwise.
    archive.py extract SOURCE NAME OUT
        writes the member NAME of SOURCE to OUT.
    archive.py check-epoch EPOCH
        fails, saying why, unless EPOCH is a time repack takes.

Names lose a leading "./"; only regular files are taken."""
import gzip
import io
import sys
import tarfile
import time
import zipfile


# A zip member's time is from 1980 to 2107.
FIRST_EPOCH = 315532800  # 1980-01-01 00:00:00 UTC
LAST_EPOCH = 4354819199  # 2107-12-31 23:59:59 UTC


def epoch_of(text):
    """The seconds of EPOCH, or SystemExit with the reason."""
    if not (text.isascii() and text.isdigit()) or not FIRST_EPOCH <= int(text) <= LAST_EPOCH:
        raise SystemExit(f"SOURCE_DATE_EPOCH is '{text}': it must be a whole number of seconds "
                         f"since 1970 (UTC), from {FIRST_EPOCH} (1980-01-01) to {LAST_EPOCH} (2107-12-31)")
    return int(text)


def members(source):
    """{name: (bytes, executable)} of the regular files of a .tar.gz or .zip."""
    found = {}
    if source.endswith(".zip"):
        with zipfile.ZipFile(source) as archive:
            for info in archive.infolist():
                if info.is_dir():
                    continue
                mode = info.external_attr >> 16
                found[info.filename.removeprefix("./")] = (archive.read(info), bool(mode & 0o111))
    else:
        with tarfile.open(source, "r:gz") as archive:
            for info in archive.getmembers():
                if info.isfile():
                    data = archive.extractfile(info).read()
                    found[info.name.removeprefix("./")] = (data, bool(info.mode & 0o111))
    return found


def repack(source, out, epoch, replacements):
    files = members(source)
    for replacement in replacements:
        name, _, path = replacement.partition("=")
        if name not in files:
            raise SystemExit(f"{source} holds no {name}")
        with open(path, "rb") as file:
            files[name] = (file.read(), files[name][1])
    buffer = io.BytesIO()
    if out.endswith(".zip"):
        stamp = time.gmtime(epoch)[:6]
        with zipfile.ZipFile(buffer, "w") as archive:
            for name in sorted(files):
                data, executable = files[name]
                info = zipfile.ZipInfo(name, date_time=stamp)
                info.create_system = 3  # Unix, so that the mode below is read
                info.external_attr = (0o100755 if executable else 0o100644) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                archive.writestr(info, data, compresslevel=9)
    else:
        with gzip.GzipFile(filename="", fileobj=buffer, mode="wb", compresslevel=9,
                           mtime=epoch) as packed:
            with tarfile.open(fileobj=packed, mode="w", format=tarfile.USTAR_FORMAT) as archive:
                for name in sorted(files):
                    data, executable = files[name]
                    info = tarfile.TarInfo(name)
                    info.size = len(data)
                    info.mtime = epoch
                    info.mode = 0o755 if executable else 0o644
                    info.uid = info.gid = 0
                    info.uname = info.gname = ""
                    archive.addfile(info, io.BytesIO(data))
    with open(out, "wb") as file:
        file.write(buffer.getvalue())


def main(arguments):
    if len(arguments) >= 3 and arguments[0] == "repack":
        repack(arguments[1], arguments[2], epoch_of(arguments[3]), arguments[4:])
    elif len(arguments) == 4 and arguments[0] == "extract":
        data = members(arguments[1]).get(arguments[2])
        if data is None:
            raise SystemExit(f"{arguments[1]} holds no {arguments[2]}")
        with open(arguments[3], "wb") as file:
            file.write(data[0])
    elif len(arguments) == 2 and arguments[0] == "check-epoch":
        epoch_of(arguments[1])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
