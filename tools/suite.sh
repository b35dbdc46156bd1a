#!/usr/bin/env bash
# The suite: builds and runs every check program and prints one verdict per program,
# then "N passed, N failed". Programs are listed in tools/suite-programs
# (name, then the command line relative to the build folder).
set -uo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
tools/install-deps.sh || exit 1
jobs="$(nproc)"
cmake --preset default >/dev/null || exit 1
cmake --build --preset default -j "$jobs" || exit 1
logdir="$root/build/suite-logs"
mkdir -p "$logdir"
passed=0; failed=0
while IFS= read -r line; do
  case "$line" in ''|'#'*) continue ;; esac
  name="${line%% *}"
  cmd="${line#* }"
  exe="${cmd%% *}"
  if [ ! -x "build/$exe" ] && [ ! -x "$exe" ]; then
    continue
  fi
  start=$(date +%s)
  if (cd build && eval "$cmd") >"$logdir/$name.log" 2>&1; then
    verdict=PASS; passed=$((passed + 1))
  else
    verdict=FAIL; failed=$((failed + 1))
  fi
  printf '%-28s %s  (%ss, log: build/suite-logs/%s.log)\n' "$name" "$verdict" "$(( $(date +%s) - start ))" "$name"
  if [ "$verdict" = FAIL ]; then tail -n 20 "$logdir/$name.log" | sed 's/^/    /'; fi
done < tools/suite-programs
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
