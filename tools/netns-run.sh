#!/usr/bin/env bash
# Runs a program inside a network namespace made for it alone, so that nothing it sends leaves
# the machine and fixed ports never collide with other programs.
#
#   tools/netns-run.sh [--helper PATH] [--] PROGRAM [ARG...]
#
# Inside the namespace (new network, mount and PID namespaces, as root or as the mapped root of a
# new user namespace):
#   - loopback is up; 10.255.255.1/32 is assigned to it and made an address that never answers:
#     the helper `netns-holder` listens on 10.255.255.1:6666 with a full backlog of 0, so every
#     connect there stays pending until the caller gives up;
#   - /etc/resolv.conf names only 127.0.0.1, where nothing listens, so a name that is not in the
#     hosts file fails at once and no look-up leaves the namespace;
#   - /etc/hosts maps localhost to 127.0.0.1 only, and /etc/nsswitch.conf resolves hosts through
#     `files dns` only, so no resolver daemon of the machine is asked; an nscd socket directory,
#     if any, is hidden.
# The files are bind mounts private to the namespace, made on a tmpfs of its own; the machine's
# own files are neither changed nor added to.
#
# The helper is found, in order: --helper PATH, $QUORVEL_NETNS_HOLDER, then
# tests/netns-runner/netns-holder below the current folder (a build folder) or below build/.
# A googletest listing (--gtest_list_tests) sends nothing: it runs in a bare network namespace
# (no helper, no prepared files), or directly where no namespace can be made, so test discovery
# works on such machines too.
# Exit status: the program's; 125 when the namespace could not be set up.
set -euo pipefail

die() {
  echo "netns-run: $*" >&2
  exit 125
}

inside=0
helper="${QUORVEL_NETNS_HOLDER:-}"
while [ $# -gt 0 ]; do
  case "$1" in
    --inside) inside=1; shift ;;
    --helper) [ $# -ge 2 ] || die "--helper needs a path"; helper="$2"; shift 2 ;;
    --) shift; break ;;
    -*) die "unknown option $1" ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || die "usage: netns-run.sh [--helper PATH] [--] PROGRAM [ARG...]"

for arg in "$@"; do
  if [ "$arg" = --gtest_list_tests ]; then
    # Still away from the machine's network (a namespace with nothing in it) when one can be made.
    listing=(unshare --net)
    if [ "$(id -u)" -ne 0 ]; then listing=(unshare --map-root-user --net); fi
    if "${listing[@]}" true 2>/dev/null; then exec "${listing[@]}" -- "$@"; fi
    exec "$@"
  fi
done

if [ "$inside" -eq 0 ]; then
  if [ -z "$helper" ]; then
    root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
    for candidate in "$PWD/tests/netns-runner/netns-holder" "$root/build/tests/netns-runner/netns-holder"; do
      if [ -x "$candidate" ]; then helper="$candidate"; break; fi
    done
  fi
  [ -n "$helper" ] && [ -x "$helper" ] ||
    die "helper netns-holder not found; build target netns-holder and pass --helper PATH"
  helper="$(cd "$(dirname "$helper")" && pwd)/$(basename "$helper")"
  command -v unshare >/dev/null || die "unshare (util-linux) is missing"
  user=()
  if [ "$(id -u)" -ne 0 ]; then user=(--map-root-user); fi
  # A PID namespace too: when the runner is killed (a test driver's time-out), --kill-child ends
  # the namespace's first process, and with it every process the program left behind.
  exec unshare "${user[@]}" --net --mount --pid --fork --kill-child --mount-proc --propagation private -- \
    "${BASH_SOURCE[0]}" --inside --helper "$helper" -- "$@"
fi

# From here on: inside the new namespaces, where this shell is the first process. Refuse to touch
# the machine's own network or files when called with --inside anywhere else.
[ "$$" -eq 1 ] || die "--inside is internal to the runner"
# The /proc of that PID namespace (mounted with it, so in a mount namespace of the runner's own):
# otherwise the bind mounts below would land in a mount namespace shared with the machine.
[ /proc/1/ns/net -ef /proc/self/ns/net ] ||
  die "--inside is internal to the runner (no /proc and mount namespace of its own)"
command -v ip >/dev/null || die "ip (iproute2) is missing"
# Being the first process proves only a new PID namespace. A network namespace that nobody has
# set up yet has one link, lo, and it is down; anything else may be the machine's own network.
links="$(ip -o link show)" || die "cannot list the network links"
case "$links" in
  "1: lo: <LOOPBACK> "*) ;;
  *) die "--inside is internal to the runner (not a fresh network namespace)" ;;
esac
[ "$(printf '%s\n' "$links" | wc -l)" -eq 1 ] ||
  die "--inside is internal to the runner (not a fresh network namespace)"
ip link set lo up || die "cannot bring loopback up"
ip addr add 10.255.255.1/32 dev lo || die "cannot assign 10.255.255.1 to lo"

# The replacement files live on a tmpfs of this mount namespace, shown over /tmp only while they
# are made, so nothing is ever written to the machine's own file tree.
files=/tmp
mount -t tmpfs -o size=64k,mode=755 tmpfs "$files" || die "cannot mount a tmpfs on $files"
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$files/resolv.conf"
printf '127.0.0.1 localhost\n' >"$files/hosts"
if [ -r /etc/nsswitch.conf ]; then
  grep -v '^[[:space:]]*hosts[[:space:]]*:' /etc/nsswitch.conf >"$files/nsswitch.conf" || true
fi
printf 'hosts: files dns\n' >>"$files/nsswitch.conf"
chmod 644 "$files"/*

for name in resolv.conf hosts nsswitch.conf; do
  target="/etc/$name"
  if [ ! -e "$target" ]; then
    # A bind mount needs a file to cover, and the machine's file tree is not to be added to,
    # so say what provides the file. A dangling link (e.g. to a resolver daemon's file)
    # cannot be covered either.
    case "$name" in
      hosts) how="install the netbase package, which creates it (tools/install-deps.sh does; if netbase is already installed: apt-get install --reinstall netbase)" ;;
      nsswitch.conf) how="reinstall the libc-bin package, which creates it (apt-get install --reinstall libc-bin)" ;;
      *) how="create it as root (touch /etc/resolv.conf is enough: the namespace only covers it)" ;;
    esac
    if [ -L "$target" ]; then
      die "$target is a link to $(readlink "$target"), which does not exist; cannot replace it inside the namespace: start what provides that file or replace the link with a file"
    fi
    die "$target does not exist; cannot replace it inside the namespace: $how"
  fi
  mount --bind "$files/$name" "$target" || die "cannot bind-mount $target"
done
for dir in /run/nscd /var/run/nscd; do
  if [ -d "$dir" ]; then mount -t tmpfs -o size=4k,mode=755 tmpfs "$dir" || die "cannot hide $dir"; fi
done

# The bind mounts keep the tmpfs alive; the machine's /tmp is visible again to the program.
umount "$files" || die "cannot unmount the tmpfs on $files"
exec "$helper" "$@"
