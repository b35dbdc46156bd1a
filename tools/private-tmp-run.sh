#!/usr/bin/env bash
# Runs a program with a /tmp of its own, empty when it starts, and fails when the program leaves
# anything there: a check that a run removes its scratch files (the fuzz runs of build-fuzz/).
#
#   tools/private-tmp-run.sh PROGRAM [ARG...]
#
# The private /tmp is a tmpfs in a mount namespace made for the run (as root, or as the mapped
# root of a new user namespace); the machine's /tmp is neither seen nor changed, so runs beside
# it (other tests, other programs) cannot disturb the check. Where no namespace can be made the
# program runs as it is, against the machine's /tmp, unchecked (a line on stderr says so).
# What the run works on stays where it is, though it may lie below the machine's /tmp (a checkout
# or a build folder there): this checkout, the working folder and every argument that names an
# existing file or folder (whole, or after the "=" of an -option=value) are bound back at their
# own paths in the private /tmp. What is written inside them lands in the machine's tree, as it
# would without this runner; the folders leading to them are empty, and anything else left
# anywhere in the private /tmp fails the run.
# Exit status: the program's when it failed; else 1 when it left something in /tmp; 125 when
# the private /tmp could not be set up.
set -euo pipefail

if [ "${1:-}" = --inside ]; then
  shift
  fail() {
    echo "private-tmp-run: $*" >&2
    exit 125
  }
  # The paths below the machine's /tmp the run needs, physical (links resolved), those inside
  # another one left out: binding the outer one shows them too.
  candidates=("$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)" "$(pwd -P)")
  for arg in "$@"; do
    candidates+=("$arg")
    case "$arg" in -*=*) candidates+=("${arg#*=}") ;; esac
  done
  kept=()
  while IFS= read -r path; do
    case "$path" in /tmp/?*) ;; *) continue ;; esac
    inside=0
    for outer in ${kept[@]+"${kept[@]}"}; do
      case "$path" in "$outer"/*) inside=1 ;; esac
    done
    [ "$inside" -eq 1 ] || kept+=("$path")
  done < <(for c in "${candidates[@]}"; do [ -e "$c" ] && realpath -e -- "$c" 2>/dev/null; done | LC_ALL=C sort -u)
  # The folders leading to them, made on the private /tmp to bind them on.
  leading=()
  for path in ${kept[@]+"${kept[@]}"}; do
    dir="$(dirname "$path")"
    while [ "$dir" != /tmp ]; do
      leading+=("$dir")
      dir="$(dirname "$dir")"
    done
  done
  workdir="$(pwd -P)"
  # The machine's /tmp stays reachable through this descriptor while the tmpfs covers it.
  exec {machine_tmp}</tmp || fail "cannot open /tmp"
  mount -t tmpfs -o mode=1777 private-tmp /tmp || fail "cannot mount a private /tmp"
  for path in ${kept[@]+"${kept[@]}"}; do
    mkdir -p "$(dirname "$path")" || fail "cannot make $(dirname "$path") in the private /tmp"
    if [ -d "/proc/$$/fd/$machine_tmp/${path#/tmp/}" ]; then
      mkdir "$path" || fail "cannot make $path in the private /tmp"
    else
      : >"$path" || fail "cannot make $path in the private /tmp"
    fi
    mount --no-canonicalize --rbind "/proc/$$/fd/$machine_tmp/${path#/tmp/}" "$path" ||
      fail "cannot show $path in the private /tmp"
  done
  exec {machine_tmp}<&-
  cd "$workdir" || fail "cannot enter $workdir"
  status=0
  "$@" || status=$?
  # Bound paths are other file systems: find lists them without entering them; they and the
  # folders leading to them are what this runner made.
  left="$(find /tmp -xdev -mindepth 1 |
    { grep -vxF -f <(printf '%s\n' ${kept[@]+"${kept[@]}"} ${leading[@]+"${leading[@]}"}) || true; } |
    sort)"
  if [ -n "$left" ]; then
    echo "private-tmp-run: the run left in /tmp:" >&2
    printf '%s\n' "$left" | head -n 50 >&2
    [ "$status" -ne 0 ] || status=1
  fi
  exit "$status"
fi
[ $# -ge 1 ] || { echo "usage: private-tmp-run.sh PROGRAM [ARG...]" >&2; exit 2; }

namespace=(unshare --mount --propagation private)
if [ "$(id -u)" -ne 0 ]; then namespace=(unshare --map-root-user --mount --propagation private); fi
if "${namespace[@]}" true 2>/dev/null; then
  exec "${namespace[@]}" -- "$0" --inside "$@"
fi
echo "private-tmp-run: no mount namespace can be made here: $1 runs unchecked against /tmp" >&2
exec "$@"
