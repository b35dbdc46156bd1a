#!/usr/bin/env bash
# Builds and runs the default test set (every CTest label but `long`).
#   tools/test.sh            default build in build/
#   tools/test.sh asan|tsan  the same under a sanitizer build
# The default run ends with the fuzz smoke runs (clang, build-fuzz/); with CI set that clang
# build also compiles every other target.
# Extra arguments after the preset go to ctest (e.g. -L io, -R Varint).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
[ $# -gt 0 ] && shift
tools/install-deps.sh
jobs="$(nproc)"
# CI treats warnings as errors; locally they stay warnings.
werror=(-DQUORVEL_WERROR=OFF)
if [ -n "${CI:-}" ]; then werror=(-DQUORVEL_WERROR=ON); fi
# CI keeps the optimisation of the default build but drops its debug information, which
# costs compile time on small machines and which nobody reads there.
nodebug=()
if [ -n "${CI:-}" ] && [ "$preset" = default ]; then
  nodebug=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG")
fi
# CI builds the benchmarks in its clang build alone (below): they are not run there. Set each
# time, so a build folder CI configured once builds them again locally.
nobench=()
if [ "$preset" = default ]; then
  nobench=(-DQUORVEL_BENCH=ON)
  if [ -n "${CI:-}" ] && [ $# -eq 0 ]; then nobench=(-DQUORVEL_BENCH=OFF); fi
fi
cmake --preset "$preset" "${werror[@]}" "${nodebug[@]}" "${nobench[@]}" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
case "$preset" in
  default) builddir=build ;;
  *) builddir="build-$preset" ;;
esac
status=0
netpid=
clangpid=
clanglog=build-fuzz.log
# Whatever ends this script from here on (a failed step under set -e included), the runs and the
# build started in the background are waited for and their logs printed: none is left running
# unwatched, and each verdict counts.
waitclang() {
  [ -n "$clangpid" ] || return 0
  local clangstatus=0
  wait "$clangpid" || clangstatus=$?
  clangpid=
  cat "$clanglog"
  return "$clangstatus"
}
finish() {
  local code=$?
  [ "$code" -eq 0 ] || status=$code
  waitclang || status=$?
  if [ -n "$netpid" ]; then
    local netstatus=0
    wait "$netpid" || netstatus=$?
    netpid=
    cat "$netlog"
    [ "$netstatus" -eq 0 ] || status=$netstatus
  fi
  exit "$status"
}
trap finish EXIT
fuzzsmoke=
if [ "$preset" = default ] && [ $# -eq 0 ] && [ -f fuzz/CMakeLists.txt ]; then fuzzsmoke=1; fi
if [ $# -eq 0 ]; then
  # The network runs spend most of their time waiting on node programs, each in a namespace of
  # its own: they run beside the rest in a second CTest run, so their waits do not hold the
  # slots of the CPU-bound checks. The heavy entries (one scenario of minutes on one thread)
  # start first in that run, so the whole takes about as long as they do. Its output comes last.
  netlog="$builddir/network-tests.log"
  # Test lists found at test time are written on a run's first read: one listing writes them
  # all, so the two runs below only read them (two runs writing one list race).
  (cd "$builddir" && ctest -N >/dev/null)
  # Every CTest run writes the full output of its tests to Testing/Temporary/LastTest.log of the
  # folder it runs in: the network run works from a folder of its own that takes in the build's
  # tests, so its log ($builddir/network-run/Testing/Temporary/LastTest.log) and the first run's
  # ($builddir/Testing/Temporary/LastTest.log) do not overwrite each other.
  mkdir -p "$builddir/network-run"
  printf 'subdirs("%s")\n' "$(cd "$builddir" && pwd)" >"$builddir/network-run/CTestTestfile.cmake"
  (cd "$builddir/network-run" && ctest --output-on-failure -j 4 -L 'network|heavy' -LE 'long|fuzz' >../network-tests.log 2>&1) &
  netpid=$!
  if [ -n "$fuzzsmoke" ]; then
    # Short fuzz smoke runs need a clang build instrumented for them (in CI without debug
    # information, like the default build there). In CI that one clang build compiles every
    # other target too, benchmarks included, so code only one compiler accepts cannot land:
    # those are only compiled there (their runs are the ones here). The build takes the CPU
    # time the runs leave idle: it runs beside them at idle priority, so the runs' timers and
    # node programs are served first. Its output follows the first run's.
    fuzzopts=()
    fuzztargets=(--target fuzz-all)
    if [ -n "${CI:-}" ]; then fuzzopts=(-DQUORVEL_BENCH=ON); fuzztargets=(); fi
    idle=(nice -n 19)
    if chrt --idle 0 true 2>/dev/null; then idle=(chrt --idle 0); fi
    { "${idle[@]}" cmake --preset fuzz "${werror[@]}" "${nodebug[@]}" "${fuzzopts[@]}" >/dev/null &&
      "${idle[@]}" cmake --build --preset fuzz -j "$jobs" "${fuzztargets[@]}"; } >"$clanglog" 2>&1 &
    clangpid=$!
  fi
  (cd "$builddir" && ctest --output-on-failure -j "$jobs" -LE 'long|fuzz|network|heavy') || status=$?
else
  (cd "$builddir" && ctest --output-on-failure -j "$jobs" -LE 'long|fuzz' "$@") || status=$?
fi
if [ -n "$fuzzsmoke" ]; then
  { waitclang && (cd build-fuzz && ctest --output-on-failure -j "$jobs" -L fuzz); } || status=$?
fi
