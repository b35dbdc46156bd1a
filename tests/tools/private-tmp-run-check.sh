#!/usr/bin/env bash
# tools/private-tmp-run.sh gives a program an empty /tmp of its own and fails when the program
# leaves anything there; the program's own failure comes first, and the machine's /tmp is left
# as it was. Where no mount namespace can be made the script runs programs unchecked, so there
# this check has nothing to check (exit 77, reported as skipped).
# Usage: private-tmp-run-check.sh <repository root>
set -euo pipefail
run="$1/tools/private-tmp-run.sh"
namespace=(unshare --mount)
if [ "$(id -u)" -ne 0 ]; then namespace=(unshare --map-root-user --mount); fi
if ! "${namespace[@]}" true 2>/dev/null; then
  echo "no mount namespace can be made here"
  exit 77
fi
fails=0
check() {  # check <what> <expected status> <expected stderr text or ""> <program...>
  local what="$1" expected="$2" text="$3"
  shift 3
  local status=0 err
  err="$("$run" "$@" 2>&1 >/dev/null)" || status=$?
  if [ "$status" -ne "$expected" ]; then
    echo "FAIL $what: status $status, expected $expected; stderr: $err"
    fails=$((fails + 1))
  elif [ -n "$text" ] && [[ "$err" != *"$text"* ]]; then
    echo "FAIL $what: stderr lacks \"$text\": $err"
    fails=$((fails + 1))
  else
    echo "ok   $what"
  fi
}
mark="private-tmp-run-check.$$"
check "a clean run passes" 0 "" sh -c 'test -z "$(ls -A /tmp)"'
check "a file left fails, named" 1 "/tmp/$mark" sh -c "touch /tmp/$mark"
check "a folder left fails, with what is in it" 1 "/tmp/$mark/inside" \
  sh -c "mkdir /tmp/$mark && touch /tmp/$mark/inside"
check "what the run removes does not count" 0 "" sh -c "mkdir /tmp/$mark && rm -r /tmp/$mark"
check "the program's failure comes first" 3 "/tmp/$mark" sh -c "touch /tmp/$mark; exit 3"
if [ -e "/tmp/$mark" ]; then
  echo "FAIL the machine's /tmp got /tmp/$mark"
  rm -rf "/tmp/$mark"
  fails=$((fails + 1))
fi
[ "$fails" -eq 0 ]
