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

mount --make-rprivate / || die "no private mounts"
ip link set lo up || die "no loopback"
# A /tmp of its own, with KEEP (which lies in the machine's /tmp) laid back at its path.
mount --bind "$keep" /mnt || die "cannot hold $keep on /mnt"
mount -t tmpfs -o mode=1777 tmpfs /tmp || die "no private /tmp"
mkdir -p "$keep" && mount --move /mnt "$keep" || die "cannot lay $keep back"
overlay() {
  mkdir -p "$dir/work/${2}" || return 1
  mount -t overlay overlay -o "lowerdir=$1,upperdir=$dir/$2,workdir=$dir/work/$2" "$1"
}
backends=$(dirname "$(readlink -f /usr/lib/*/sane/libsane-test.so.1 | head -n 1)")
overlay /etc etc || die "cannot lay $dir/etc over /etc"
overlay /usr/share share || die "cannot lay $dir/share over /usr/share"
overlay "$backends" sane || die "cannot lay $dir/sane over $backends"
mount -t tmpfs -o mode=0755 tmpfs /run/dbus || die "no private /run/dbus"
mount -t tmpfs -o mode=0755 tmpfs /run/user || die "no private /run/user"
mount -t tmpfs -o mode=0755 tmpfs /run/systemd || die "no private /run/systemd"
if [[ -d $dir/logind ]]; then cp -a "$dir/logind/." /run/systemd/ || die "cannot lay logind's state"; fi

pids=()
scanbd_pid=0
start_scanbd() {
  # From /, as Debian's unit starts it: on SIGHUP scanbd re-reads its settings from its folder.
  (cd / && SANE_CONFIG_DIR=/etc/scanbd exec stdbuf -oL -eL /usr/sbin/scanbd -f \
    -c /etc/scanbd/scanbd.conf >>"$dir/scanbd.log" 2>&1 </dev/null) &
  scanbd_pid=$!
  log "scanbd $scanbd_pid"
}
end_scanbd() {
  kill -TERM "$scanbd_pid" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$scanbd_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$scanbd_pid" 2>/dev/null
  wait "$scanbd_pid" 2>/dev/null
}
end_all() {
  local pid
  end_scanbd
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for _ in $(seq 50); do
    local alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.1
  done
  exit 0
}
restart=0
trap end_all TERM INT
trap 'restart=1' USR1

dbus-daemon --system --nofork --nopidfile >>"$dir/dbus.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -S /run/dbus/system_bus_socket ]] && break; sleep 0.05; done
[[ -S /run/dbus/system_bus_socket ]] || die "the system bus did not start"
start_scanbd
SANE_CONFIG_DIR=/etc/scanbd socat TCP-LISTEN:6566,bind=127.0.0.1,reuseaddr,fork \
  EXEC:"/usr/sbin/scanbm -c /etc/scanbd/scanbd.conf",nofork >>"$dir/socat.log" 2>&1 </dev/null &
pids+=($!)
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
