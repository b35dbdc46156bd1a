#!/usr/bin/env bash
# tools/private-tmp-run.sh gives a program an empty /tmp of its own and fails when the program
# leaves anything there; the program's own failure comes first, and the machine's /tmp is left
# as it was. A checkout or a build folder below the machine's /tmp (where CI runners and
# newcomers often clone) stays visible to the run, and only it: the runner is also run from a
# copy in a checkout made below /tmp, its program and corpus beside it, the rest of that
# folder hidden. Where no mount namespace can be made the script runs programs unchecked, so
# there this check has nothing to check (exit 77, reported as skipped).
# Usage: private-tmp-run-check.sh <repository root>
set -euo pipefail
repo="$(cd "$1" && pwd -P)"
namespace=(unshare --mount)
if [ "$(id -u)" -ne 0 ]; then namespace=(unshare --map-root-user --mount); fi
if ! "${namespace[@]}" true 2>/dev/null; then
  echo "no mount namespace can be made here"
  exit 77
fi

# The machine's /tmp on purpose: a checkout there is what is checked.
scratch="$(mktemp -d /tmp/private-tmp-run-check.XXXXXX)"
scratch="$(cd "$scratch" && pwd -P)"
trap 'rm -rf "$scratch"' EXIT
checkout="$scratch/checkout"
mkdir -p "$checkout/tools" "$checkout/build/fuzz" "$checkout/corpus" "$scratch/beside" "$scratch/build"
cp "$repo/tools/private-tmp-run.sh" "$checkout/tools/"
echo seed >"$checkout/corpus/one"
echo other seed >"$scratch/beside/seed"
# A program that reads every file its arguments name (whole, or after the "=" of -option=value).
program='#!/bin/sh
for arg in "$@"; do
  test -s "${arg#*=}" || { echo "cannot read ${arg#*=}" >&2; exit 4; }
done'
printf '%s\n' "$program" >"$checkout/build/fuzz/reader"
printf '%s\n' "$program" >"$scratch/build/reader"
chmod +x "$checkout/build/fuzz/reader" "$scratch/build/reader"

# What the run's /tmp shows: each path below /tmp given and the folders leading to it.
shown() {
  local path
  for path in "$@"; do
    while [ "$path" != /tmp ] && [ "$path" != / ] && [[ "$path" == /tmp/* ]]; do
      echo "$path"
      path="$(dirname "$path")"
    done
  done | LC_ALL=C sort -u
}

fails=0
check() {  # check <what> <expected status> <expected stderr text or ""> <runner> <folder> <program...>
  local what="$1" expected="$2" text="$3" runner="$4" folder="$5"
  shift 5
  local status=0 err
  err="$(cd "$folder" && "$runner" "$@" 2>&1 >/dev/null)" || status=$?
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
machine_lacks() {  # machine_lacks <path>: a run's leftover must not reach the machine's tree
  if [ -e "$1" ]; then
    echo "FAIL the machine's tree got $1"
    rm -rf "$1"
    fails=$((fails + 1))
  fi
}

# The same cases for this repository's runner, run from /, and for the copy in the checkout
# below /tmp, run from its build folder.
mark="private-tmp-run-check.$$"
for layout in "repository:$repo/tools/private-tmp-run.sh:/:$repo" \
              "checkout below /tmp:$checkout/tools/private-tmp-run.sh:$checkout/build/fuzz:$checkout"; do
  IFS=: read -r where runner folder root <<<"$layout"
  check "$where: a clean run sees only the way to its checkout" 0 "" "$runner" "$folder" \
    sh -c 'test "$(find /tmp -xdev -mindepth 1 | LC_ALL=C sort)" = "$1"' sh "$(shown "$root")"
  check "$where: a file left fails, named" 1 "/tmp/$mark" "$runner" "$folder" sh -c "touch /tmp/$mark"
  check "$where: a folder left fails, with what is in it" 1 "/tmp/$mark/inside" "$runner" "$folder" \
    sh -c "mkdir /tmp/$mark && touch /tmp/$mark/inside"
  check "$where: what the run removes does not count" 0 "" "$runner" "$folder" \
    sh -c "mkdir /tmp/$mark && rm -r /tmp/$mark"
  check "$where: the program's failure comes first" 3 "/tmp/$mark" "$runner" "$folder" \
    sh -c "touch /tmp/$mark; exit 3"
  machine_lacks "/tmp/$mark"
done

run="$checkout/tools/private-tmp-run.sh"
check "checkout below /tmp: its program, build and corpus are seen" 0 "" "$run" "$checkout/build/fuzz" \
  "$checkout/build/fuzz/reader" "$checkout/corpus/one" -seed_inputs="$checkout/corpus/one"
check "checkout below /tmp: the rest of the folder holding it stays hidden" 0 "" "$run" "$checkout/build/fuzz" \
  sh -c "test ! -e '$scratch/beside' && test ! -e '$scratch/build' && test \"\$(ls -A '$scratch')\" = checkout"
check "checkout below /tmp: a file left beside it fails, named" 1 "$scratch/left" "$run" "$checkout/build/fuzz" \
  sh -c "touch '$scratch/left'"
machine_lacks "$scratch/left"
check "checkout below /tmp: a file written in its build stays there" 0 "" "$run" "$checkout/build/fuzz" \
  sh -c "echo found >'$checkout/build/fuzz/written'"
if [ "$(cat "$checkout/build/fuzz/written" 2>/dev/null)" != found ]; then
  echo "FAIL checkout below /tmp: what the run wrote in its build is not there"
  fails=$((fails + 1))
fi
check "a build folder below /tmp outside the checkout: its program and arguments are seen" 0 "" \
  "$run" "$scratch/build" ./reader -dict="$scratch/beside/seed" "$checkout/corpus/one"
check "a build folder below /tmp outside the checkout: a file left fails, named" 1 "/tmp/$mark" \
  "$run" "$scratch/build" sh -c "./reader \"\$1\" && touch /tmp/$mark" sh "$scratch/beside/seed"
machine_lacks "/tmp/$mark"
[ "$fails" -eq 0 ]
