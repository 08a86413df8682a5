# Shared by .ci/run and its checks: which of the machine's apt sources CI may bootstrap from.

# debian_sources [ROOT]: "URI SUITE COMPONENT..." for each deb source of the apt sources under
# ROOT (default /), one-line (.list) and deb822 (.sources) formats alike.
debian_sources() {
  local root=${1:-} files=()
  [ -f "$root/etc/apt/sources.list" ] && files+=("$root/etc/apt/sources.list")
  shopt -s nullglob
  files+=("$root"/etc/apt/sources.list.d/*.list)
  shopt -u nullglob
  [ ${#files[@]} -eq 0 ] ||
    sed -e 's/#.*//' -e 's/\[[^]]*\]//' "${files[@]}" | awk '$1 == "deb" && NF >= 4 {
        line = $2 " " $3; for (i = 4; i <= NF; i++) line = line " " $i; print line }'
  shopt -s nullglob
  files=("$root"/etc/apt/sources.list.d/*.sources)
  shopt -u nullglob
  [ ${#files[@]} -eq 0 ] ||
    awk '
      function flush(  i, j, uri, suite) {
        if (types ~ /(^| )deb( |$)/ && tolower(enabled) != "no") {
          n = split(uris, uri, " "); m = split(suites, suite, " ")
          for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) print uri[i] " " suite[j] " " components
        }
        types = uris = suites = components = ""; enabled = "yes"
      }
      BEGIN { enabled = "yes" }
      FNR == 1 { flush() }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]/ { next }
      {
        field = tolower($1); sub(/:.*/, "", field); value = $0; sub(/^[^:]*:[ \t]*/, "", value)
        if (field == "types") types = value
        else if (field == "uris") uris = value
        else if (field == "suites") suites = value
        else if (field == "components") components = value
        else if (field == "enabled") enabled = value
      }
      END { flush() }' "${files[@]}"
}

# release_origin URI SUITE [ROOT]: the Origin field of the Release file apt downloaded for that
# source (in ROOT/var/lib/apt/lists, named as apt names it), or nothing.
release_origin() {
  local uri=$1 suite=$2 root=${3:-} name file
  name=${uri#*://}
  name=${name#*@}
  name=${name%/}
  name=${name//_/%5f}
  name=${name//\//_}_dists_${suite//\//_}
  for file in "$root/var/lib/apt/lists/${name}_InRelease" "$root/var/lib/apt/lists/${name}_Release"; do
    [ -f "$file" ] || continue
    sed -n 's/^Origin:[ \t]*//p' "$file" | head -1
    return
  done
}

# debian_archive_sources SUITE [ROOT]: the sources of debian_sources for SUITE and its -updates
# and -security suites that apt found to be Debian's own archive (Origin: Debian), in the order
# of the sources; a third party's repository for the same suite name is left out.
debian_archive_sources() {
  local suite=$1 root=${2:-} uri source_suite rest
  while read -r uri source_suite rest; do
    [[ $source_suite =~ ^$suite(-updates|-security)?$ ]] || continue
    [ "$(release_origin "$uri" "$source_suite" "$root")" = Debian ] || continue
    echo "$uri $source_suite $rest"
  done < <(debian_sources "$root")
}
