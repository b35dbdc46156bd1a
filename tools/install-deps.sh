#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the benchmarks need, every program
# the default test set and the suite run included: beyond these, a minimal root
# (debootstrap --variant=minbase) is enough. No check needs an interpreter other than bash.
# Idempotent: does nothing when every package is already present.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libboost-dev libboost-context-dev libboost-program-options-dev
  libboost-filesystem-dev libboost-system-dev libboost-date-time-dev
  libsodium-dev
  libdecaf-dev  # constant-time multiplications by secret scalars
  clang libclang-rt-14-dev
  ccache  # compiles once per change, across builds and checkouts
  iproute2 util-linux procps
  mount  # mount, umount: the namespace and private-/tmp runners (required, not essential)
  netbase  # /etc/hosts, which the namespace runner covers (absent on minimal roots)
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
