#!/usr/bin/env bash
# Stands in for the programs node-proxy-program-run.sh starts, for the checks of its failure
# paths. Called as the seed-chain writer (DIR COUNT), it only makes DIR. Called as the node
# program (--testnet ...), it dies before it listens: one line of output, a report where a
# sanitizer build's options send reports (log_path=PREFIX: PREFIX.<pid>), exit status 3.
if [ "${1:-}" != --testnet ]; then
  mkdir -p "$1"
  exit 0
fi
echo "stand-in node: giving up before listening"
prefix="${ASAN_OPTIONS##*log_path=}"
prefix="${prefix%%:*}"
echo "==$$==ERROR: stand-in sanitizer report" >"$prefix.$$"
exit 3
