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
# Exit status: the program's when it failed; else 1 when it left something in /tmp; 125 when
# the private /tmp could not be mounted.
set -euo pipefail

if [ "${1:-}" = --inside ]; then
  shift
  mount -t tmpfs -o mode=1777 private-tmp /tmp || {
    echo "private-tmp-run: cannot mount a private /tmp" >&2
    exit 125
  }
  status=0
  "$@" || status=$?
  left="$(find /tmp -mindepth 1 -maxdepth 1 | sort)"
  if [ -n "$left" ]; then
    echo "private-tmp-run: the run left in /tmp:" >&2
    find /tmp -mindepth 1 | sort | head -n 50 >&2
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
