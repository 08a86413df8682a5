#!/usr/bin/env bash
# Checks the parsers the scripts share, on small fixtures: the sheet table as the demo and the
# packaging test read it, the apt sources CI bootstraps from, and the packages' time.
#
#   tests/package/check_scripts.sh
set -euo pipefail
checkout=$(cd "$(dirname "$0")/../.." && pwd)
source "$checkout/scripts/lib/setup.sh"
source "$checkout/.ci/lib.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

expect() {  # expect WHAT WANTED GOT
  [ "$2" = "$3" ] && return 0
  printf 'check_scripts: %s\n  wanted: %s\n  got:    %s\n' "$1" "${2//$'\n'/|}" "${3//$'\n'/|}" >&2
  failures=$((failures + 1))
}

# sheet_rows: each case is the table's rows, then the rows wanted (| between lines).
table_cases=(
  '    {"1", "NpcList.txt"},|    {"2", "MapDB.txt"},|    {"3", "PortalList.txt"},'
  '1 NpcList.txt|2 MapDB.txt|3 PortalList.txt'
  '    {"2", "MapDB.txt"},|    {"1", "NpcList.txt"},|    {"3", "PortalList.txt"},'
  '2 MapDB.txt|1 NpcList.txt|3 PortalList.txt'
  '    {"1", "NpcList.txt"},  // the characters|    {"2", "MapDB.txt"},// maps|    {"3", "PortalList.txt"}'
  '1 NpcList.txt|2 MapDB.txt|3 PortalList.txt'
  '	{"1","NpcList.txt"},|    // {"9", "Old.txt"},|    {"2", "MapDB.txt"}, |    {"3", "PortalList.txt"} // last'
  '1 NpcList.txt|2 MapDB.txt|3 PortalList.txt'
)
mkdir -p "$scratch/table/app"
for ((i = 0; i < ${#table_cases[@]}; i += 2)); do
  {
    echo 'inline constexpr std::array<SheetRow, 3> kSheetTable{{'
    tr '|' '\n' <<<"${table_cases[i]}"
    echo '}};'
    echo '// {"7", "After.txt"},'
  } >"$scratch/table/app/SheetTable.h"
  expect "sheet_rows of: ${table_cases[i]}" "$(tr '|' '\n' <<<"${table_cases[i + 1]}")" \
    "$(sheet_rows "$scratch/table")"
  expect "sheet_gids of: ${table_cases[i]}" "$(tr '|' '\n' <<<"${table_cases[i + 1]}" | cut -d' ' -f1)" \
    "$(sheet_gids "$scratch/table")"
done
expect "sheet_rows of the tool's own table" 3 "$(sheet_rows "$checkout" | wc -l)"

# debian_archive_sources: each case is a machine's apt sources and the Release files apt has of
# them (FILE=TEXT, | between lines), then the sources wanted.
debian_release='Origin: Debian|Label: Debian|Suite: stable'
other_release='Origin: Docker|Label: Docker CE'
sources_cases=(
  "etc/apt/sources.list.d/docker.list=deb [arch=amd64 signed-by=/k.gpg] https://download.example/linux/debian bookworm stable
etc/apt/sources.list.d/debian.sources=Types: deb|URIs: http://mirror.example/debian/|Suites: bookworm bookworm-updates|Components: main contrib
var/lib/apt/lists/download.example_linux_debian_dists_bookworm_InRelease=-----BEGIN PGP SIGNED MESSAGE-----|Hash: SHA512||$other_release
var/lib/apt/lists/mirror.example_debian_dists_bookworm_InRelease=-----BEGIN PGP SIGNED MESSAGE-----|Hash: SHA512||$debian_release
var/lib/apt/lists/mirror.example_debian_dists_bookworm-updates_InRelease=$debian_release"
  'http://mirror.example/debian/ bookworm main contrib|http://mirror.example/debian/ bookworm-updates main contrib'
  "etc/apt/sources.list=deb http://user:secret@mirror.example/debian_archive bookworm main|deb http://unfetched.example/debian bookworm main|deb http://mirror.example/debian_archive bullseye main
var/lib/apt/lists/mirror.example_debian%5farchive_dists_bookworm_Release=$debian_release
var/lib/apt/lists/mirror.example_debian%5farchive_dists_bullseye_Release=$debian_release"
  'http://user:secret@mirror.example/debian_archive bookworm main'
  "etc/apt/sources.list.d/docker.list=deb https://download.example/linux/debian bookworm stable
var/lib/apt/lists/download.example_linux_debian_dists_bookworm_InRelease=$other_release"
  ''
)
for ((i = 0; i < ${#sources_cases[@]}; i += 2)); do
  root=$scratch/sources$i
  while IFS= read -r entry; do
    mkdir -p "$(dirname "$root/${entry%%=*}")"
    tr '|' '\n' <<<"${entry#*=}" >"$root/${entry%%=*}"
  done <<<"${sources_cases[i]}"
  expect "debian_archive_sources of case $((i / 2 + 1))" "$(tr '|' '\n' <<<"${sources_cases[i + 1]}")" \
    "$(debian_archive_sources bookworm "$root")"
done

# The packages' time: what archive.py takes, and that it says why it refuses the rest.
for epoch in 315532800 1799034329 4354819199; do
  python3 "$checkout/scripts/lib/archive.py" check-epoch "$epoch" 2>"$scratch/err" ||
    expect "SOURCE_DATE_EPOCH=$epoch taken" "" "$(cat "$scratch/err")"
done
for epoch in "" 315532799 4354819200 1.5 -1 1e9 " 1799034329" abc; do
  status=0
  python3 "$checkout/scripts/lib/archive.py" check-epoch "$epoch" 2>"$scratch/err" || status=$?
  expect "SOURCE_DATE_EPOCH='$epoch' refused" 1 "$status"
  expect "SOURCE_DATE_EPOCH='$epoch' refused with a reason" "SOURCE_DATE_EPOCH is '$epoch': it must" \
    "$(head -c $((${#epoch} + 32)) "$scratch/err")"
done

[ $failures -eq 0 ] || { echo "check_scripts: $failures checks failed" >&2; exit 1; }
echo "The scripts' parsers are as wanted."
