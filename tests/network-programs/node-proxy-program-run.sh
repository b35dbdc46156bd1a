#!/usr/bin/env bash
# Runs the node RPC proxy program and checks its log. Meant to run inside a private network
# namespace (tools/netns-run.sh), since the program talks to the fixed port 127.0.0.1:18081.
#
#   node-proxy-program-run.sh --node|--no-node NODE_PROGRAM SEED_CHAIN PROXY_PROGRAM
#
# --node: a node program on a 300-block seed chain (30 outputs of 100000000, so random-output
# queries of 10 succeed) listens on 127.0.0.1:18081 before the program starts, and is stopped
# afterwards (SIGTERM, then SIGKILL after 30 s); one that ends before it listens, or does not
# listen within 60 s, fails the run at once with its output, exit status and reports.
# --no-node: nothing listens there.
# Scratch files go to a folder under the working directory, removed when the run passes.
# The node program and the seed-chain writer write sanitizer reports (of a sanitizer build) to
# files in that folder; a report, or a node that does not end with status 0, fails the run and
# is printed.
set -uo pipefail

[ $# -eq 4 ] || { echo "usage: $0 --node|--no-node NODE_PROGRAM SEED_CHAIN PROXY_PROGRAM" >&2; exit 2; }
mode="$1"
node="$(realpath "$2")"
seed="$(realpath "$3")"
program="$(realpath "$4")"
case "$mode" in --node|--no-node) ;; *) echo "unknown mode $mode" >&2; exit 2 ;; esac

scratch="$(mktemp -d "$PWD/node-proxy-run.XXXXXX")"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The variables that send a program's sanitizer reports to PREFIX.<pid>, into the array
# reportVars: reportEnv PREFIX, then env "${reportVars[@]}" PROGRAM... (env execs the program, so
# a background start keeps the program's own process id).
reportEnv() {
  reportVars=("ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}log_path=$1"
              "UBSAN_OPTIONS=${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}log_path=$1"
              "TSAN_OPTIONS=${TSAN_OPTIONS:+$TSAN_OPTIONS:}log_path=$1")
}

nodePid=""
nodeStatus=""
# True while the node program runs. An ended child that is not yet reaped is a zombie, which
# kill -0 still finds, so the process state decides.
nodeRunning() {
  local stat
  [ -n "$nodePid" ] && stat="$(cat "/proc/$nodePid/stat" 2>/dev/null)" || return 1
  stat="${stat##*) }"
  case "${stat%% *}" in Z|X|x|"") return 1 ;; esac
}
# Stops the node program (SIGTERM, then SIGKILL after 30 s) and reaps it; its exit status goes
# to nodeStatus (128 + signal when a signal ended it).
stopNode() {
  [ -n "$nodePid" ] || return 0
  kill -TERM "$nodePid" 2>/dev/null
  for _ in $(seq 300); do
    nodeRunning || break
    sleep 0.1
  done
  if nodeRunning; then
    fail "the node program did not stop within 30 s of SIGTERM; killed"
    kill -KILL "$nodePid" 2>/dev/null
  fi
  wait "$nodePid" 2>/dev/null
  nodeStatus=$?
  nodePid=""
}
trap stopNode EXIT

# Prints every sanitizer report of the seed-chain writer and the node program, each counted as a
# failure.
printReports() {
  local report
  for report in "$scratch"/seed-sanitizer.* "$scratch"/node-sanitizer.*; do
    [ -e "$report" ] || continue
    echo "---- $report"
    cat "$report"
    fail "sanitizer report $(basename "$report")"
  done
}

# True once something accepts connections on 127.0.0.1:18081.
rpcListening() { (exec 3<>/dev/tcp/127.0.0.1/18081) 2>/dev/null; }

if [ "$mode" = --node ]; then
  reportEnv "$scratch/seed-sanitizer"
  if ! env "${reportVars[@]}" "$seed" "$scratch/node" 300 >"$scratch/seed.log" 2>&1; then
    cat "$scratch/seed.log" "$scratch"/seed-sanitizer.* 2>/dev/null
    echo "FAIL: seed chain; files kept in $scratch"
    exit 1
  fi
  printf 'rpc-bind-ip=127.0.0.1\nrpc-bind-port=18081\np2p-bind-port=18080\nlog-level=2\nlog-file=node.log\n' \
    >"$scratch/node/daemon.conf"
  reportEnv "$scratch/node-sanitizer"
  env "${reportVars[@]}" "$node" --testnet --data-dir="$scratch/node" --config-file=daemon.conf >"$scratch/node.out" 2>&1 &
  nodePid=$!
  for _ in $(seq 600); do
    rpcListening && break
    nodeRunning || break
    sleep 0.1
  done
  if ! rpcListening; then
    if nodeRunning; then
      what="did not listen on 127.0.0.1:18081 within 60 s"
    else
      what="ended before it listened on 127.0.0.1:18081"
    fi
    stopNode
    echo "---- $scratch/node.out"
    cat "$scratch/node.out"
    printReports
    fail "the node program $what; its exit status: $nodeStatus"
    echo "$failures check(s) failed; files kept in $scratch"
    exit 1
  fi
elif rpcListening; then
  echo "FAIL: something already listens on 127.0.0.1:18081 (not a fresh namespace?)"
  exit 1
fi

# The program sleeps 75 s in all; 150 s is its bound.
start=$(date +%s)
timeout -k 5 150 "$program" >"$scratch/program.log" 2>&1
status=$?
elapsed=$(($(date +%s) - start))
cat "$scratch/program.log"
echo "--- exit status $status after ${elapsed}s"
[ "$status" -eq 0 ] || fail "exit status $status (124: did not end within 150 s)"
[ "$elapsed" -ge 75 ] || fail "ended after ${elapsed}s, before its 75 s of sleeps"
if [ "$mode" = --node ]; then
  stopNode
  [ "$nodeStatus" = 0 ] || { cat "$scratch/node.out"; fail "the node program ended with status $nodeStatus"; }
fi
printReports

# The log without colour sequences; each line ends "[category] text".
plain="$scratch/program.plain"
sed 's/\x1b\[[0-9;]*m//g' "$scratch/program.log" >"$plain"

count() { grep -cE -- "$1" "$plain"; }
expectCount() {  # pattern, count, what
  local n
  n=$(count "$1")
  [ "$n" -eq "$2" ] || fail "$3: $n lines matching '$1', expected $2"
}

expectCount '\[main\] shutdown$' 2 "shutdown"
expectCount 'shutdown error' 0 "shutdown error"
# The relay while shut down is refused.
expectCount '\[main\] failed to call relayTransaction: Object was not initialized:[0-9]+$' \
  1 "relay while shut down"
if [ "$mode" = --node ]; then
  expectCount '\[main\] initialized$' 3 "initialized"
  expectCount 'init error' 0 "init error"
  # The empty transaction reaches the node, which refuses it.
  expectCount '\[main\] failed to call relayTransaction: ' 2 "relay outcomes"
  expectCount 'relayTransaction called successfully' 0 "relay of an empty transaction"
  # One notification of each kind per init (the chain does not move), two observers.
  for name in obs1 obs2; do
    expectCount "\[NodeObserver:$name\] \[$name\] peerCountUpdated 0 = 0$" 3 "$name peer count"
    expectCount "\[NodeObserver:$name\] \[$name\] lastKnownBlockHeightUpdated 299 = 299$" 3 "$name known height"
    expectCount "\[NodeObserver:$name\] \[$name\] localBlockchainUpdated 299 = 299$" 3 "$name local height"
    expectCount "\[NodeObserver:$name\] getRandomOutsByAmounts called successfully$" 3 "$name random outputs"
  done
  expectCount 'getRandomOutsByAmounts returned invalid result|failed to call getRandomOutsByAmounts' 0 \
    "random outputs failures"
else
  # Init never succeeds; each is answered when a shutdown cuts it short (the third at exit).
  expectCount '\[main\] init error: Object was not initialized:[0-9]+$' 3 "init error"
  expectCount 'initialized$' 0 "initialized"
  # The relay while initialising cannot reach the node.
  expectCount '\[main\] failed to call relayTransaction: ' 2 "relay outcomes"
  expectCount 'NodeObserver' 0 "observer lines"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; files kept in $scratch"
  exit 1
fi
rm -rf "$scratch"
echo "PASS"
