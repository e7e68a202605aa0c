#!/bin/bash
# A machine with a scanner whose buttons scanbd watches, as Debian sets it up, inside private
# mount, PID and network namespaces (run under `unshare --mount --pid --fork --mount-proc --net`,
# as the namespace's first process): Debian's own scanbd in the foreground, scanbm serving SANE's
# port on the private loopback one process per connection (socat ... nofork, as the socket unit
# and the inetd line do), and a private system bus with Debian's configuration and policies.
#
#   scanbd-world.sh DIR
#
# DIR/etc, DIR/share and DIR/lib are laid over /etc, /usr/share and /usr/lib, and the files of
# DIR/sane copied into SANE's backend folder there, so that the configuration, the installed
# files and the test's backend sit where a package puts them. What is started is ended by its process id on SIGTERM; when this process ends, the kernel
# ends whatever is left in the namespace. DIR/world.pids names the processes; DIR/ready appears
# once scanbd polls.
set -u
dir=$1
log() { printf 'scanbd-world: %s\n' "$*" >>"$dir/world.log"; }
die() { log "$*"; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/../daemon-world.sh" || die "no daemon-world.sh"

world_private
world_lay
overlay /usr/lib lib || die "cannot lay $dir/lib over /usr/lib"
cp -a "$dir/sane/." "$backends/" || die "cannot put the backend into $backends"
world_tmpfs /run/dbus

end_all() {
  world_end_pids
  exit 0
}
trap end_all TERM INT

world_bus

cd / || die "no /"
world_scanbd
pids+=("$scanbd_pid")
world_scanbm
printf '%s\n' "${pids[@]}" >"$dir/world.pids"
printf 'scanbd %s\n' "$scanbd_pid" >>"$dir/world.log"
touch "$dir/ready"
while :; do
  wait -n
  # scanbd gone is the end of this world; the test reads its status from the log.
  if ! kill -0 "$scanbd_pid" 2>/dev/null; then
    wait "$scanbd_pid"
    log "scanbd ended with status $?"
    end_all
  fi
done
