#!/usr/bin/env bash
# Runs a program while another listener holds the node's default peer port on 127.0.0.1, as a
# node already running there would. Meant for a private network namespace (tools/netns-run.sh).
#
#   bench/with-default-peer-port-held.sh PORT PROGRAM [ARG...]
#
# Exit status: the program's; 125 when the port could not be held.
set -uo pipefail
port=$1
shift
python3 -c 'import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(4)
time.sleep(600)' "$port" &
holder=$!
trap 'kill "$holder" 2>/dev/null' EXIT
for _ in $(seq 100); do
  if ss -ltnH "sport = :$port" | grep -q .; then
    break
  fi
  if ! kill -0 "$holder" 2>/dev/null; then
    echo "with-default-peer-port-held: could not hold 127.0.0.1:$port" >&2
    exit 125
  fi
  sleep 0.1
done
if ! ss -ltnH "sport = :$port" | grep -q .; then
  echo "with-default-peer-port-held: 127.0.0.1:$port not listening after 10 s" >&2
  exit 125
fi
"$@"
