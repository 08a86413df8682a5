# Shared by the scripts: installs what the project needs on Debian 12 and builds it.

DBREFRESH_PACKAGES=(
  cmake ninja-build g++ pkg-config
  libcurl4-openssl-dev libpcre2-dev zlib1g-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl python3 git
  locales libc-l10n
)

# sheet_rows CHECKOUT: "GID FILE" for each sheet of the tool's own table (app/SheetTable.h), one
# a line, in its order. A row may end without a comma or with a comment.
sheet_rows() {
  sed -n '/kSheetTable/,/^}};/s|^[ \t]*{"\([0-9][0-9]*\)", *"\([A-Za-z][A-Za-z]*\.txt\)"}[ \t]*,\{0,1\}[ \t]*\(//.*\)\{0,1\}$|\1 \2|p' \
    "$1/app/SheetTable.h"
}

# sheet_gids CHECKOUT: the gids alone, in the same order.
sheet_gids() {
  sheet_rows "$1" | cut -d' ' -f1
}

# install_packages [extra package ...]: installs whatever of the project's packages is missing.
install_packages() {
  install_missing "${DBREFRESH_PACKAGES[@]}" "$@"
}

# install_missing PACKAGE...: installs those of the packages that are missing, once.
install_missing() {
  local missing=() package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "Missing packages ${missing[*]}; run as root to install them." >&2; return 1; }
    sudo=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# ensure_locale NAME CHARSET: compiles a locale the tests read system texts in, when missing.
ensure_locale() {
  local name=$1 charset=$2 wanted
  wanted=$(echo "$name.$charset" | tr 'A-Z' 'a-z' | tr -d '-')
  locale -a 2>/dev/null | tr 'A-Z' 'a-z' | tr -d '-' | grep -qx "$wanted" && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "The $name.$charset locale is missing; run as root to compile it (its tests are skipped)." >&2
    return 0
  fi
  localedef -i "$name" -f "$charset" "$name.$charset"
}

# configure_and_build BUILD_DIR [cmake option ...]
configure_and_build() {
  local build_dir=$1
  shift
  cmake -S . -B "$build_dir" -G Ninja -DDBREFRESH_WERROR=ON "$@"
  cmake --build "$build_dir"
}

# What the Windows flavour needs to be built and tested here.
# osslsigncode: the packaging test signs the Windows executable.
DBREFRESH_WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix wine64 wine libz-mingw-w64-dev iproute2 osslsigncode)

# What building both flavours for shipping needs, and no more: no test framework, no Wine. Git
# gives the commit's time, the time stamp of everything packed.
DBREFRESH_PACKAGING_PACKAGES=(
  cmake ninja-build g++ pkg-config
  libcurl4-openssl-dev zlib1g-dev libssl-dev
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev git
)

# configure_windows_build BUILD_DIR [cmake option ...]: cross-builds the Windows flavour.
configure_windows_build() {
  local build_dir=$1
  shift
  configure_and_build "$build_dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake "$@"
}

# namespace_command ARRAY UNSHARE-OPTION...: sets ARRAY to the unshare command for those
# namespaces: as root, as is; otherwise in a user namespace of the caller's own.
namespace_command() {
  local -n command_out=$1
  shift
  command_out=(unshare "$@")
  [ "$(id -u)" -eq 0 ] || command_out=(unshare --map-root-user "$@")
}

# check_namespace UNSHARE-COMMAND...: tries it; when the system refuses, says why and the way
# round, and fails.
check_namespace() {
  local refusal
  refusal=$("$@" true 2>&1) && return 0
  cat >&2 <<TEXT
Cannot make the namespaces the Windows flavour runs in ($refusal).
Wine runs only in a network namespace of its own, so that nothing it does can leave the
machine, and here the system refuses one: this is a container or a user without the right to
make namespaces (CAP_SYS_ADMIN, or unprivileged user namespaces turned off). Run as root on a
real machine or in a container that has the right (for example a privileged one), or take the
Linux flavour only: scripts/test --linux, scripts/demo without --windows.
TEXT
  return 1
}

# with_wine BUILD_DIR COMMAND...: runs COMMAND in a network namespace of its own (only the
# loopback interface, so that nothing Wine does can leave the machine) with a fresh Wine prefix
# under BUILD_DIR, its server started first (a run then costs milliseconds, not seconds) and
# stopped at the end. Returns COMMAND's status. In a mount namespace of its own, /etc/hosts
# gains content.dbrefresh.test and dbrefresh.test, more names for the loopback address that the
# test certificate carries: Wine refuses a certificate for an address, so a bounce between two
# hosts needs two names, and a domain cookie a name within another. Wine runs in the C.UTF-8
# locale whatever the caller's, so that file names outside ASCII can be made.
with_wine() {
  local build_dir
  build_dir=$(cd "$1" && pwd)
  shift
  local namespace
  namespace_command namespace --net --mount
  check_namespace "${namespace[@]}" || return 1
  rm -rf "$build_dir/wine-prefix"
  mkdir -p "$build_dir/wine-prefix"  # the server needs the prefix's folder to start in
  { cat /etc/hosts; echo "127.0.0.1 content.dbrefresh.test dbrefresh.test"; } >"$build_dir/hosts"
  env -u DISPLAY -u LANGUAGE LC_ALL=C.UTF-8 WINEPREFIX="$build_dir/wine-prefix" WINEDEBUG=-all \
    WINEDLLOVERRIDES="mscoree,mshtml=" "${namespace[@]}" bash -c '
      ip link set lo up
      mount --bind "$0" /etc/hosts
      wineserver -p >/dev/null 2>&1
      /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
      "$@"
      status=$?
      wineserver -k >/dev/null 2>&1
      exit $status' "$build_dir/hosts" "$@"
}
