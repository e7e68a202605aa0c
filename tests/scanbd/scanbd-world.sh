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

mount --make-rprivate / || die "no private mounts"
ip link set lo up || die "no loopback"
overlay() {
  mkdir -p "$dir/work/${2}" || return 1
  mount -t overlay overlay -o "lowerdir=$1,upperdir=$dir/$2,workdir=$dir/work/$2" "$1"
}
backends=$(dirname "$(readlink -f /usr/lib/*/sane/libsane-test.so.1 | head -n 1)")
overlay /etc etc || die "cannot lay $dir/etc over /etc"
overlay /usr/share share || die "cannot lay $dir/share over /usr/share"
overlay /usr/lib lib || die "cannot lay $dir/lib over /usr/lib"
cp -a "$dir/sane/." "$backends/" || die "cannot put the backend into $backends"
mount -t tmpfs -o mode=0755 tmpfs /run/dbus || die "no private /run/dbus"

pids=()
end_all() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for _ in $(seq 50); do
    local alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.1
  done
  exit 0
}
trap end_all TERM INT

dbus-daemon --system --nofork --nopidfile >>"$dir/dbus.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -S /run/dbus/system_bus_socket ]] && break; sleep 0.05; done
[[ -S /run/dbus/system_bus_socket ]] || die "the system bus did not start"

# From /, as Debian's unit starts it: on SIGHUP scanbd re-reads its settings from its folder.
cd / || die "no /"
SANE_CONFIG_DIR=/etc/scanbd stdbuf -oL -eL /usr/sbin/scanbd -f -c /etc/scanbd/scanbd.conf \
  >>"$dir/scanbd.log" 2>&1 </dev/null &
scanbd_pid=$!
pids+=("$scanbd_pid")
SANE_CONFIG_DIR=/etc/scanbd socat TCP-LISTEN:6566,bind=127.0.0.1,reuseaddr,fork \
  EXEC:"/usr/sbin/scanbm -c /etc/scanbd/scanbd.conf",nofork >>"$dir/socat.log" 2>&1 </dev/null &
pids+=($!)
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
