#!/usr/bin/env bash
# Checks of node-proxy-program-run.sh's own failure path: a node program that dies before it
# listens fails the run at once, naming that, the node's exit status, its output, its sanitizer
# report and the folder that keeps them. Runs inside a private network namespace, like the run
# itself (tools/netns-run.sh).
#
#   node-proxy-run-checks.sh RUN_SCRIPT STAND_IN
set -uo pipefail

[ $# -eq 2 ] || { echo "usage: $0 RUN_SCRIPT STAND_IN" >&2; exit 2; }
run="$(realpath "$1")"
standIn="$(realpath "$2")"
work="$(mktemp -d "$PWD/node-proxy-run-checks.XXXXXX")"
cd "$work" || exit 2

failures=0
expectLine() {  # fixed text, what
  grep -qF -- "$1" output.txt || { echo "FAIL: $2: no line with '$1'"; failures=$((failures + 1)); }
}

"$run" --node "$standIn" "$standIn" /bin/true >output.txt 2>&1
status=$?
cat output.txt
echo "--- exit status $status"
[ "$status" -eq 1 ] || { echo "FAIL: exit status $status, expected 1"; failures=$((failures + 1)); }
expectLine "FAIL: the node program ended before it listened on 127.0.0.1:18081; its exit status: 3" \
  "what happened and the node's status"
expectLine "stand-in node: giving up before listening" "the node's output"
expectLine "==ERROR: stand-in sanitizer report" "the node's sanitizer report"
expectLine "FAIL: sanitizer report node-sanitizer." "the report counted as a failure"
kept="$(sed -n 's/^.*files kept in \(.*\)$/\1/p' output.txt | tail -n 1)"
if [ -z "$kept" ] || [ ! -f "$kept/node.out" ]; then
  echo "FAIL: the folder with the node's files is not named, or does not hold them ('$kept')"
  failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; files kept in $work"
  exit 1
fi
rm -rf "$work"
echo "PASS"
