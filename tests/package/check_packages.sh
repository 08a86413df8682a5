#!/usr/bin/env bash
# The packages as a deployer makes them: scripts/package, run in a fresh clone of this checkout
# for the stand-in service on localhost:PORT with the test authority as the trust bundle, must
# give both archives under their names; each, unpacked into a clean folder beside a
# BrannocData/db/ folder, must hold the stripped executable, the guides, the licence and the
# notices at its top, and the unpacked tool (the Windows one under Wine) must refresh the three
# data files from the stand-in. Then scripts/package again, in a second clone elsewhere, later,
# as another user (when run as root): the executables and archives must be the same bytes; and
# once more, signing dbrefresh.exe with a certificate of the test's own. Four Release builds:
# scripts/test runs it at its end.
#
#   tests/package/check_packages.sh PORT [WORK_FOLDER]
#
# WORK_FOLDER (default build-package-test/) is emptied first. Exits non-zero on any failure.
set -euo pipefail
checkout=$(cd "$(dirname "$0")/../.." && pwd)
script="$checkout/tests/package/check_packages.sh"
standin="$checkout/tests/standin/standin.py"

# The sheets served and the data files the tool must make of them (see tests/support/ToolSheets.h).
readonly npc_sheet=$'名前,説明\r\n,,,\r\nスライム,"弱い\r\n,,\r\nまもの"\r\n,\r\n'
readonly npc_file=96bc914f2c90e096be0d0a0d0a83588389834383802c228ee382a20d0a0d0a82dc82e082cc220d0a0d0a0d0a
readonly map_sheet=$',,\x0bＡ,Ｂ\x0c,,\rｶﾀｶﾅ\n,,,'
readonly map_file=0b82602c82610c0db6c0b6c50a0d0a
readonly portal_file=0d0a

fail() {
  echo "check_packages: $*" >&2
  exit 1
}

source "$checkout/scripts/lib/setup.sh"
mapfile -t sheet_rows < <(sheet_rows "$checkout")
mapfile -t sheet_gids < <(sheet_gids "$checkout")
[ ${#sheet_rows[@]} -eq 3 ] || fail "app/SheetTable.h does not name three sheets: ${sheet_rows[*]}"

# run_tool FOLDER TOOL CERTS PORT VERSION: serves the three sheets on localhost:PORT, runs TOOL
# (unpacked in FOLDER, beside BrannocData/) from another folder, and checks its run, the data
# files and the requests. Runs inside with_wine for the Windows executable.
run_tool() {
  local folder=$1 tool=$2 certs=$3 port=$4 version=$5
  local scratch
  scratch=$(mktemp -d)
  python3 - "$scratch/sheets.json" "$npc_sheet" "$map_sheet" "${sheet_rows[@]}" <<'PY'
import json, sys
path, npc, mapdb, *rows = sys.argv[1:]
bodies = {"NpcList.txt": npc, "MapDB.txt": mapdb, "PortalList.txt": ""}
sheets = {gid: {"body": bodies[name]} for gid, name in (row.split(" ") for row in rows)}
json.dump(sheets, open(path, "w"))
PY
  python3 "$standin" serve --certs "$certs" --port "$port" --sheets "$scratch/sheets.json" \
    --log "$scratch/requests.jsonl" --lifetime 300 </dev/null >"$scratch/ready" 2>"$scratch/standin.err" &
  local standin_pid=$!
  local waited=0
  until grep -q '^END$' "$scratch/ready" 2>/dev/null; do
    kill -0 "$standin_pid" 2>/dev/null || fail "the stand-in did not start: $(cat "$scratch/standin.err")"
    [ $waited -lt 600 ] || fail "the stand-in did not start within 60 s"
    sleep 0.1
    waited=$((waited + 1))
  done

  local status=0 output
  if [[ $tool == *.exe ]]; then
    output=$(cd / && timeout 120 /usr/lib/wine/wine64 "$folder/$tool" </dev/null 2>/dev/null) || status=$?
  else
    output=$(cd / && timeout 120 "$folder/$tool" </dev/null) || status=$?
  fi
  kill "$standin_pid" 2>/dev/null || true
  wait "$standin_pid" 2>/dev/null || true

  [ $status -eq 0 ] || fail "$tool exited with $status: $output"
  [ -z "$output" ] || fail "$tool printed on success: $output"
  local name hex
  for name in NpcList.txt:$npc_file MapDB.txt:$map_file PortalList.txt:$portal_file; do
    hex=$(od -An -v -tx1 "$folder/BrannocData/db/${name%%:*}" | tr -d ' \n')
    [ "$hex" = "${name#*:}" ] || fail "$tool wrote ${name%%:*} as $hex, not ${name#*:}"
  done
  python3 - "$scratch/requests.jsonl" "dbrefresh/$version" "${sheet_gids[@]}" <<'PY' ||
import json, sys
requests = [json.loads(line) for line in open(sys.argv[1])]
agents = {request["headers"].get("User-Agent") for request in requests}
gids = [request["target"].rsplit("gid=", 1)[-1] for request in requests]
assert gids == sys.argv[3:], gids
assert agents == {sys.argv[2]}, agents
assert {request["host"] for request in requests} == {"localhost"}
PY
    fail "$tool: requests not as wanted"
  rm -rf "$scratch"
  echo "$tool: refreshed the three data files from localhost:$port"
}

if [ "${1:-}" = run-tool ]; then
  shift
  run_tool "$@"
  exit 0
fi

[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 PORT [WORK_FOLDER]" >&2; exit 2; }
port=$1
work=${2:-$checkout/build-package-test}

rm -rf "$work"
mkdir -p "$work"
git clone -q "$checkout" "$work/source"
python3 "$standin" make-certs "$work/certs" >/dev/null

version=$(sed -n 's/^project(dbrefresh VERSION \([0-9.]*\).*/\1/p' "$work/source/CMakeLists.txt")
[ -n "$version" ] || fail "no project(VERSION) in CMakeLists.txt"
document_id=pkgTest-0123456789abcdefghijklmnopqrstuvwxyz
start=$SECONDS
(cd "$work/source" &&
  DBREFRESH_CA_BUNDLE="$work/certs/ca.pem" scripts/package "$document_id" "localhost:$port") \
  >"$work/package.log" 2>&1 || { tail -30 "$work/package.log"; fail "scripts/package failed"; }
echo "scripts/package took $((SECONDS - start)) s (two Release builds from a fresh clone)."

stem="dbrefresh-$version-${document_id:0:8}"
linux_archive=$stem-linux-x86_64.tar.gz
windows_archive=$stem-windows-x86_64.zip
found=$(ls "$work/source/dist" | sort | tr '\n' ' ')
[ "$found" = "$linux_archive $windows_archive " ] ||
  fail "dist/ holds '$found', not '$linux_archive $windows_archive'"

# unpack ARCHIVE FOLDER: into a clean folder that holds BrannocData/db/ already; the archive's
# entries must all be files at its top.
unpack() {
  local archive=$1 folder=$2 entries
  mkdir -p "$folder/BrannocData/db"
  if [[ $archive == *.zip ]]; then
    entries=$(python3 -c 'import sys, zipfile; print(*zipfile.ZipFile(sys.argv[1]).namelist(), sep="\n")' \
              "$archive" | sort | tr '\n' ' ')
    python3 -m zipfile -e "$archive" "$folder"
  else
    entries=$(tar -tzf "$archive" | sed 's|^\./||' | sort | tr '\n' ' ')
    tar -xzf "$archive" -C "$folder"
  fi
  echo "$entries"
}

expect_entries() {  # expect_entries ARCHIVE ENTRIES EXECUTABLE
  local wanted
  wanted=$(printf '%s\n' "$3" HOW-TO-USE-en.txt HOW-TO-USE-ja.txt LICENSE.txt THIRD-PARTY-NOTICES.txt |
           sort | tr '\n' ' ')
  [ "$2" = "$wanted" ] || fail "$1 holds '$2', not '$wanted'"
}

# expect_text FILE CRLF|LF BOM|NOBOM WORD...: valid UTF-8 with those line ends and byte order
# mark, no placeholder left, and each WORD in it.
expect_text() {
  local file=$1 line_ends=$2 bom=$3
  shift 3
  python3 - "$file" "$line_ends" "$bom" "$@" <<'PY' || fail "$file is not as wanted"
import re, sys
path, line_ends, bom, *words = sys.argv[1:]
data = open(path, "rb").read()
text = data.decode("utf-8")  # raises on anything but UTF-8
assert data.startswith(b"\xef\xbb\xbf") == (bom == "BOM"), "byte order mark"
assert data.endswith(b"\n"), "the last line ends"
if line_ends == "CRLF":
    assert data.count(b"\n") == data.count(b"\r\n"), "a line end without CR"
else:
    assert b"\r" not in data, "a CR"
assert not re.search(r"@[A-Z_]+@", text), "a placeholder is left"
for word in words:
    assert word in text, word
PY
}

# Linux
linux=$work/linux
entries=$(unpack "$work/source/dist/$linux_archive" "$linux")
expect_entries "$linux_archive" "$entries" dbrefresh
[ -x "$linux/dbrefresh" ] || fail "the Linux tool is not executable"
readelf -S --wide "$linux/dbrefresh" | grep -qE '\.symtab|\.debug_' && fail "the Linux tool is not stripped"
expect_text "$linux/HOW-TO-USE-en.txt" LF NOBOM
expect_text "$linux/HOW-TO-USE-ja.txt" LF NOBOM
expect_text "$linux/LICENSE.txt" LF NOBOM "MIT License" "the dbrefresh authors"
expect_text "$linux/THIRD-PARTY-NOTICES.txt" LF NOBOM libstdc++ libcurl OpenSSL zlib "GNU C Library"
run_tool "$linux" dbrefresh "$work/certs" "$port" "$version"

# Windows
windows=$work/windows
entries=$(unpack "$work/source/dist/$windows_archive" "$windows")
expect_entries "$windows_archive" "$entries" dbrefresh.exe
x86_64-w64-mingw32-objdump -h "$windows/dbrefresh.exe" | grep -q '\.debug_' && fail "dbrefresh.exe carries debugging sections"
[ "$(x86_64-w64-mingw32-objdump -t "$windows/dbrefresh.exe" | grep -c '^\[')" -eq 0 ] ||
  fail "dbrefresh.exe carries a symbol table"
expect_text "$windows/HOW-TO-USE-en.txt" CRLF NOBOM
expect_text "$windows/HOW-TO-USE-ja.txt" CRLF BOM
expect_text "$windows/LICENSE.txt" CRLF NOBOM "MIT License" "the dbrefresh authors"
expect_text "$windows/THIRD-PARTY-NOTICES.txt" CRLF NOBOM zlib winpthreads libstdc++ "MinGW-w64"
python3 "$checkout/tests/app/check_version_resource.py" x86_64-w64-mingw32-windres \
  "$windows/dbrefresh.exe" "$version" "localhost:$port" "$document_id" >/dev/null ||
  fail "dbrefresh.exe: version resource not as wanted"
mkdir -p "$work/wine"
# As for the Windows tests (scripts/test): in a fresh prefix Wine's first TLS handshakes are now
# and then all refused, so a failed run is tried once more, 20 s later, before it counts.
with_wine "$work/wine" bash "$script" run-tool "$windows" dbrefresh.exe "$work/certs" "$port" "$version" ||
  { echo "Trying the Windows package's run again in 20 s."; sleep 20
    with_wine "$work/wine" bash "$script" run-tool "$windows" dbrefresh.exe "$work/certs" "$port" "$version"; }

# The same commit packed again, in another folder, later, by another user (nobody, when this
# runs as root) under another umask: the same bytes, executables and archives alike.
second=$(mktemp -d "${TMPDIR:-/tmp}/dbrefresh-package-XXXXXX")
trap 'rm -rf "$second"' EXIT
chmod 755 "$second"
git clone -q "$checkout" "$second/source"
cp "$work/certs/ca.pem" "$second/ca.pem"
as_other=()
other_uid=$(id -u)
if [ "$other_uid" -eq 0 ]; then
  other_uid=65534
  chown -R "$other_uid:$other_uid" "$second"
  as_other=(setpriv "--reuid=$other_uid" "--regid=$other_uid" --clear-groups)
fi
package_again() {  # package_again LOG: scripts/package in the second clone, as the other user
  (cd "$second/source" && umask 027 && export HOME="$second" DBREFRESH_CA_BUNDLE="$second/ca.pem" &&
    exec "${as_other[@]}" scripts/package "$document_id" "localhost:$port") >"$1" 2>&1 ||
    { tail -30 "$1"; fail "scripts/package failed again"; }
}
start=$SECONDS
package_again "$work/package-again.log"
echo "scripts/package took $((SECONDS - start)) s again (in $second, as uid $other_uid, umask 027)."
echo "SHA-256, first build and second build:"
for built in "dist/$linux_archive" "dist/$windows_archive" build-package-linux/package/dbrefresh \
             build-package-windows/package/dbrefresh.exe; do
  first=$(sha256sum <"$work/source/$built" | cut -d' ' -f1)
  again=$(sha256sum <"$second/source/$built" | cut -d' ' -f1)
  echo "  $first  $again  $built"
  [ "$first" = "$again" ] || fail "$built is not the same bytes when built again"
done
commit_time=$(git -C "$work/source" log -1 --format=%ct)
for archive in "$linux_archive" "$windows_archive"; do
  python3 - "$work/source/dist/$archive" "$commit_time" <<'PY' || fail "$archive: members not as wanted"
import sys, tarfile, time, zipfile
path, epoch = sys.argv[1], int(sys.argv[2])
if path.endswith(".zip"):
    infos = zipfile.ZipFile(path).infolist()
    names = [info.filename for info in infos]
    stamp = time.gmtime(epoch - epoch % 2)[:6]  # a zip's times are in steps of 2 s
    assert {info.date_time for info in infos} == {stamp}, "a time other than the commit's"
    assert all(not info.extra for info in infos), "extra fields (owner, times)"
else:
    infos = tarfile.open(path).getmembers()
    names = [info.name for info in infos]
    assert {info.mtime for info in infos} == {epoch}, "a time other than the commit's"
    assert {(info.uid, info.gid, info.uname, info.gname) for info in infos} == {(0, 0, "", "")}, "an owner"
assert names == sorted(names), names
PY
done
osslsigncode verify -in "$work/source/build-package-windows/package/dbrefresh.exe" >/dev/null 2>&1 &&
  fail "dbrefresh.exe is signed though no key was given"

# Packed once more from the same builds, signed by a code-signing certificate of the test's own:
# the signature verifies against that authority only, removed it leaves the unsigned bytes, and
# the password shows nowhere: not on osslsigncode's command line or in its environment, the
# log or the archive.
signing=$second/signing
mkdir -p "$signing/bin"
password="Pass phrase 'of' \$HOME $RANDOM$RANDOM"
(umask 077 && printf '%s' "$password" >"$signing/password")
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$signing/ca.key" -out "$signing/ca.pem" -days 2 \
  -subj "/CN=dbrefresh test code-signing authority" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$signing/signer.key" -out "$signing/signer.csr" \
  -subj "/CN=dbrefresh test signer" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' \
  >"$signing/signer.ext"
openssl x509 -req -in "$signing/signer.csr" -CA "$signing/ca.pem" -CAkey "$signing/ca.key" \
  -CAcreateserial -days 2 -extfile "$signing/signer.ext" -out "$signing/signer.pem" 2>/dev/null
openssl pkcs12 -export -inkey "$signing/signer.key" -in "$signing/signer.pem" -certfile "$signing/ca.pem" \
  -passout "file:$signing/password" -out "$signing/signer.p12"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$signing/other.key" -out "$signing/other.pem" -days 2 \
  -subj "/CN=another authority" 2>/dev/null
# osslsigncode, openssl and dirname (the first command scripts/package runs) as scripts/package
# finds them, recording their command line, environment and core dump limit.
for command in osslsigncode openssl dirname; do
  cat >"$signing/bin/$command" <<SH
#!/bin/sh
{ echo "$command, core dumps up to \$(ulimit -c)"; printf '%s\n' "\$@"; tr '\\0' '\\n' </proc/\$\$/environ; } >>"$signing/calls"
exec $(command -v "$command") "\$@"
SH
  chmod 755 "$signing/bin/$command"
done
chown -R "$other_uid:$other_uid" "$signing"
# A wrong password is found before the builds, and no archive is left in dist/ to pass for signed.
status=0
(cd "$second/source" && export PATH="$signing/bin:$PATH" DBREFRESH_SIGN_PKCS12="$signing/signer.p12" \
   DBREFRESH_SIGN_PASSWORD="not $password" HOME="$second" &&
   exec "${as_other[@]}" scripts/package "$document_id" "localhost:$port") >"$work/package-wrong.log" 2>&1 ||
  status=$?
[ $status -eq 2 ] || { tail -30 "$work/package-wrong.log"; fail "scripts/package with a wrong password exited with $status, not 2"; }
grep -q "cannot open '$signing/signer.p12' with DBREFRESH_SIGN_PASSWORD" "$work/package-wrong.log" ||
  { cat "$work/package-wrong.log"; fail "scripts/package did not say the password is wrong"; }
grep -q '^-- Configuring' "$work/package-wrong.log" && fail "scripts/package built before it found the password wrong"
[ -z "$(ls "$second/source/dist")" ] || fail "dist/ holds $(ls "$second/source/dist") after a failed signing"
# The password folder of a killed run (its process is gone) is removed by the next.
place=/dev/shm
[ -d /dev/shm ] && [ -w /dev/shm ] || place=${TMPDIR:-/tmp}
gone=$(sh -c 'echo $$')
stale=$place/dbrefresh-sign.$gone.killed
mkdir -p "$stale"
echo "an old password" >"$stale/password"
chown -R "$other_uid:$other_uid" "$stale"
# Core dumps allowed as far as the system lets a user, so that the check below can see them on.
(export PATH="$signing/bin:$PATH" DBREFRESH_SIGN_PKCS12="$signing/signer.p12" DBREFRESH_SIGN_PASSWORD="$password" &&
  ulimit -S -c "$(ulimit -H -c)" && package_again "$work/package-signed.log")
[ ! -e "$stale" ] || { rm -rf "$stale"; fail "scripts/package left the password folder of a killed run"; }
grep -q '^osslsigncode' "$signing/calls" || fail "scripts/package did not call osslsigncode to sign"
grep -q '^dirname' "$signing/calls" || fail "scripts/package did not call dirname: the check of its environment saw nothing"
grep -E '^(osslsigncode|openssl), core dumps up to' "$signing/calls" | grep -v ' 0$' &&
  fail "scripts/package lets a command that holds the password dump core"
signed=$signing/dbrefresh.exe
python3 "$checkout/scripts/lib/archive.py" extract "$second/source/dist/$windows_archive" dbrefresh.exe "$signed"
osslsigncode verify -CAfile "$signing/ca.pem" -in "$signed" >"$signing/verify.log" 2>&1 ||
  { cat "$signing/verify.log"; fail "the signed dbrefresh.exe does not verify"; }
osslsigncode verify -CAfile "$signing/other.pem" -in "$signed" >/dev/null 2>&1 &&
  fail "the signed dbrefresh.exe verifies against an authority that did not sign it"
osslsigncode remove-signature -in "$signed" -out "$signing/unsigned.exe" >/dev/null
cmp -s "$signing/unsigned.exe" "$work/source/build-package-windows/package/dbrefresh.exe" ||
  fail "the signed dbrefresh.exe without its signature is not the unsigned build"
python3 - "$password" "$signing/calls" "$work/package-signed.log" "$second/source/dist/$windows_archive" <<'PY' ||
import sys, zipfile
password, *paths = sys.argv[1:]
needle = password.encode()
for path in paths:
    assert needle not in open(path, "rb").read(), path
archive = zipfile.ZipFile(paths[-1])
for name in archive.namelist():
    assert needle not in archive.read(name), name
PY
  fail "the signing password shows"
echo "dbrefresh.exe signed, verified against the test's authority, and the unsigned build without its signature."

for pair in "$linux_archive:build-package-linux/dbrefresh:$linux/dbrefresh" \
            "$windows_archive:build-package-windows/dbrefresh.exe:$windows/dbrefresh.exe"; do
  IFS=: read -r archive built shipped <<<"$pair"
  echo "$archive: $(stat -c %s "$work/source/dist/$archive") bytes; executable" \
       "$(stat -c %s "$work/source/$built") bytes as built, $(stat -c %s "$shipped") stripped"
done
echo "The packages are as wanted."
