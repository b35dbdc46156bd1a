#!/usr/bin/env bash
# bench/hold-port (the listener beside node-hostile-bench's shortest case) holds 127.0.0.1:PORT
# for exactly as long as its program runs and passes the program's status on. Run in a private
# network namespace (tools/netns-run.sh): it listens on a fixed port.
# Usage: hold-port-check.sh <hold-port program>
set -uo pipefail
hold="$1"
port=17236
fails=0
check() {  # check <what> <expected status> <expected stderr text or ""> <command...>
  local what="$1" expected="$2" text="$3"
  shift 3
  local status=0 err
  err="$("$@" 2>&1 >/dev/null)" || status=$?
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
# Connects to the port: status 0 when something listens there, 1 when refused.
connect=(bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1"' connect "$port")
check "the port is free before" 1 "refused" "${connect[@]}"
check "the port takes connections while the program runs" 0 "" "$hold" "$port" "${connect[@]}"
check "a second listener on the port is refused" 125 "cannot hold 127.0.0.1:$port" \
  "$hold" "$port" "$hold" "$port" true
check "the program's status is passed on" 3 "" "$hold" "$port" sh -c 'exit 3'
check "the port is free again after the program" 1 "refused" "${connect[@]}"
check "a program that cannot run" 127 "cannot run /nonexistent" "$hold" "$port" /nonexistent
check "not a port" 125 "not a port: 70000" "$hold" 70000 true
[ "$fails" -eq 0 ]
