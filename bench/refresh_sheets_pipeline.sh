#!/usr/bin/env bash
# The refresh as a user would script it: curl | sed | iconv for each sheet, in order.
# Usage: refresh_sheets_pipeline.sh HOST:PORT DOCUMENT_ID CA_FILE DB_FOLDER
set -euo pipefail

host=$1
document_id=$2
ca_file=$3
db_folder=$4

sheets=(
  "330495422 NpcList.txt"
  "979599249 MapDB.txt"
  "1788870893 PortalList.txt"
)

for sheet in "${sheets[@]}"; do
  read -r gid file_name <<<"$sheet"
  url="https://$host/spreadsheets/d/$document_id/export?format=csv&id=$document_id&gid=$gid"
  # The export's rows end in CR LF; a comma-only row keeps its CR and loses its commas.
  # Byte-wise sed (C locale) is its fastest form.
  { curl -sS --fail --cacert "$ca_file" "$url"; printf '\r\n'; } \
    | LC_ALL=C sed -E $'s/^,+(\r?)$/\\1/' \
    | iconv -f UTF-8 -t CP932 >"$db_folder/$file_name"
done
