#!/usr/bin/env bash
# Installs the Debian packages that a part of Quorvanta needs and that this machine lacks, then
# returns, so that a build command can follow it:
#
#   tools/install-dependencies.sh example   the program and the tools (the bundled example)
#   tools/install-dependencies.sh tests     the above, the test suite, the benchmarks and the
#                                           tools' manual pages
#   tools/install-dependencies.sh --check-only tests
#                                           says what is missing, installs nothing
#
# A package counts as present when dpkg-query reports it installed. Installing needs root:
# as root the script runs apt-get itself, otherwise through sudo where that works without a
# password prompt it cannot answer; where neither can, it names the missing packages, gives the
# command to run as root, and fails. Nothing from outside the Debian archive is fetched.
set -euo pipefail

usage() {
    echo "usage: $0 [--check-only] example|tests" >&2
    exit 2
}

check_only=false
if [ "${1:-}" = "--check-only" ]; then
    check_only=true
    shift
fi
[ $# -eq 1 ] || usage
case "$1" in
    example) packages=(cmake g++ libcli11-dev libtomlplusplus-dev libeigen3-dev libboost-math-dev) ;;
    tests)
        packages=(cmake g++ libcli11-dev libtomlplusplus-dev libeigen3-dev libboost-math-dev libgtest-dev
            libbenchmark-dev libxml2-utils help2man)
        ;;
    *) usage ;;
esac

if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "Quorvanta: dpkg-query not found (not a Debian system?): install by hand ${packages[*]}" >&2
    exit 1
fi
missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if $check_only; then
    echo "Quorvanta: missing Debian packages: ${missing[*]}" >&2
    exit 1
fi
if [ "$(id -u)" = 0 ]; then
    as_root=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    as_root=(sudo -n)
else
    echo "Quorvanta: missing Debian packages: ${missing[*]}; install them as root:" \
        "apt-get install ${missing[*]}" >&2
    exit 1
fi
echo "Quorvanta: installing the missing Debian packages: ${missing[*]}" >&2
"${as_root[@]}" apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
