#!/bin/bash
# A machine as Debian sets scanbd up, for the listener's tests, inside private mount, PID and
# network namespaces (run under `unshare --mount --pid --fork --mount-proc --net`, as the
# namespace's first process): Debian's own scanbd with Debian's stock scanbd.conf and Debian's
# bus policy, scanbm serving SANE's port one process per connection, a private system bus at the
# standard path, a private /tmp (for event files and X displays), /run/user and /run/systemd
# (logind's state, as the test lays it).
#
#   listen-world.sh DIR [KEEP]
#
# KEEP (a folder that holds DIR; DIR itself by default) stays reachable at its own path. DIR/etc, DIR/share and DIR/sane are laid over /etc,
# /usr/share and SANE's backend folder; DIR/logind, when there, is copied to /run/systemd.
# SIGUSR1 restarts scanbd (a new connection then owns its bus name); SIGTERM ends everything by
# its process id. DIR/ready appears once all is started; DIR/world.log tells scanbd's ids.
set -u
dir=$1
keep=${2:-$1}
log() { printf 'listen-world: %s\n' "$*" >>"$dir/world.log"; }
die() { log "$*"; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/../daemon-world.sh" || die "no daemon-world.sh"

world_private
# A /tmp of its own, with KEEP (which lies in the machine's /tmp) laid back at its path.
mount --bind "$keep" /mnt || die "cannot hold $keep on /mnt"
mount -t tmpfs -o mode=1777 tmpfs /tmp || die "no private /tmp"
mkdir -p "$keep" && mount --move /mnt "$keep" || die "cannot lay $keep back"
world_lay
overlay "$backends" sane || die "cannot lay $dir/sane over $backends"
world_tmpfs /run/dbus /run/user /run/systemd
if [[ -d $dir/logind ]]; then cp -a "$dir/logind/." /run/systemd/ || die "cannot lay logind's state"; fi

start_scanbd() {
  world_scanbd
  log "scanbd $scanbd_pid"
}
end_scanbd() {
  kill -TERM "$scanbd_pid" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$scanbd_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$scanbd_pid" 2>/dev/null
  wait "$scanbd_pid" 2>/dev/null
}
end_all() {
  end_scanbd
  world_end_pids
  exit 0
}
restart=0
trap end_all TERM INT
trap 'restart=1' USR1

world_bus
start_scanbd
world_scanbm
touch "$dir/ready"
while :; do
  # A trap's signal ends the wait; the loop then does what it asked.
  sleep 0.2 &
  wait $!
  if ((restart)); then
    restart=0
    end_scanbd
    log "scanbd ended for a restart"
    start_scanbd
  fi
done
