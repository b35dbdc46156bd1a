#!/usr/bin/env bash
# tools/test.sh runs the network CTest run in the background beside the clang and fuzz steps.
# Whichever of those steps fails, the script must still wait for the network run, print its log
# and fail; and a failed network run alone must fail it too. The script runs here on a scratch
# copy of the tree with cmake and ctest stubbed: the stub network run ends only after the fuzz
# step was tried, so a script that exits on the fuzz step leaves it running.
# Usage: test-script-failure-paths.sh <repository root>
set -euo pipefail
repo="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# One stub each for cmake and ctest. Environment: FAIL names the step that fails
# (fuzz-configure, fuzz-build: of the fuzz targets alone, clang-build: CI's build of every target
# with clang, fuzz-smoke, network or none); MARKS is a folder for traces.
mkdir -p "$scratch/bin"
cat >"$scratch/bin/cmake" <<'STUB'
#!/usr/bin/env bash
case "$*" in
  "--preset fuzz"*) touch "$MARKS/fuzz-tried"; [ "$FAIL" != fuzz-configure ] || exit 3 ;;
  "--build --preset fuzz"*"--target fuzz-all"*) [ "$FAIL" != fuzz-build ] || exit 4 ;;
  "--build --preset fuzz"*) [ "$FAIL" != clang-build ] || exit 7 ;;
esac
exit 0
STUB
cat >"$scratch/bin/ctest" <<'STUB'
#!/usr/bin/env bash
case "$*" in
  *"-L network|heavy"*)
    # Bounded: a script that never tries the fuzz step fails below on the missing trace.
    for _ in $(seq 600); do [ -e "$MARKS/fuzz-tried" ] && break; sleep 0.1; done
    echo "stub network run: log line"
    touch "$MARKS/network-ended"
    [ "$FAIL" != network ] || exit 5 ;;
  *"-L fuzz"*) [ "$FAIL" != fuzz-smoke ] || exit 6 ;;
esac
exit 0
STUB
# The script runs its clang build at idle priority; stubbed, that would leave the steps waiting
# for as long as the machine stays busy (a sanitizer run beside this check), so chrt runs its
# command at the normal priority here.
cat >"$scratch/bin/chrt" <<'STUB'
#!/usr/bin/env bash
while [ $# -gt 0 ] && [ "${1#-}" != "$1" ]; do shift; done
shift
exec "$@"
STUB
chmod +x "$scratch/bin/cmake" "$scratch/bin/ctest" "$scratch/bin/chrt"

failures=0
# step that fails | CI set | expected exit status of tools/test.sh
while read -r fail ci expect; do
  case="$fail-ci-$ci"
  tree="$scratch/tree-$case"
  marks="$scratch/marks-$case"
  mkdir -p "$tree/tools" "$tree/fuzz" "$tree/build" "$tree/build-fuzz" "$marks"
  cp "$repo/tools/test.sh" "$tree/tools/"
  printf '#!/bin/sh\nexit 0\n' >"$tree/tools/install-deps.sh"
  chmod +x "$tree/tools/install-deps.sh"
  touch "$tree/fuzz/CMakeLists.txt"
  status=0
  ciset=(-u CI)
  [ "$ci" = no ] || ciset=(CI=true)
  env "${ciset[@]}" PATH="$scratch/bin:$PATH" FAIL="$fail" MARKS="$marks" \
    bash "$tree/tools/test.sh" </dev/null >"$scratch/out-$case" 2>&1 || status=$?
  problems=()
  [ -e "$marks/network-ended" ] || problems+=("the network run was still going when the script ended")
  grep -q "stub network run: log line" "$scratch/out-$case" || problems+=("the network run's log was not printed")
  if [ "$expect" = fail ]; then
    [ "$status" -ne 0 ] || problems+=("exit status 0")
  else
    [ "$status" -eq 0 ] || problems+=("exit status $status")
  fi
  if [ ${#problems[@]} -gt 0 ]; then
    failures=$((failures + 1))
    echo "FAIL: failing step '$fail', CI $ci (expected: $expect):"
    printf '  %s\n' "${problems[@]}"
    sed 's/^/  | /' "$scratch/out-$case"
  else
    echo "ok: failing step '$fail', CI $ci -> status $status, network run waited for and printed"
  fi
done <<'CASES'
none no pass
none yes pass
fuzz-configure no fail
fuzz-build no fail
fuzz-smoke no fail
clang-build yes fail
network no fail
CASES
[ "$failures" -eq 0 ]
