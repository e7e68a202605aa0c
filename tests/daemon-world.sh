# What tests/listen/listen-world.sh and tests/scanbd/scanbd-world.sh share, sourced by both as
# the namespaces' first process: mounts of their own, DIR's layers over the machine's folders, a
# private system bus, scanbd and scanbm as Debian starts them, and the end of what was started, by
# process id. The caller sets `dir` and defines `log` and `die` first.

pids=()
scanbd_pid=0

world_private() {
  mount --make-rprivate / || die "no private mounts"
  ip link set lo up || die "no loopback"
}
# DIR/$2 laid over the folder $1.
overlay() {
  mkdir -p "$dir/work/${2}" || return 1
  mount -t overlay overlay -o "lowerdir=$1,upperdir=$dir/$2,workdir=$dir/work/$2" "$1"
}
# DIR/etc and DIR/share over /etc and /usr/share; `backends` is SANE's backend folder.
world_lay() {
  backends=$(dirname "$(readlink -f /usr/lib/*/sane/libsane-test.so.1 | head -n 1)")
  overlay /etc etc || die "cannot lay $dir/etc over /etc"
  overlay /usr/share share || die "cannot lay $dir/share over /usr/share"
}
# An empty folder of the world's own over each folder named.
world_tmpfs() {
  local folder
  for folder; do mount -t tmpfs -o mode=0755 tmpfs "$folder" || die "no private $folder"; done
}
world_bus() {
  dbus-daemon --system --nofork --nopidfile >>"$dir/dbus.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [[ -S /run/dbus/system_bus_socket ]] && break; sleep 0.05; done
  [[ -S /run/dbus/system_bus_socket ]] || die "the system bus did not start"
}
# scanbd in the foreground, its id in scanbd_pid. From /, as Debian's unit starts it: on SIGHUP
# scanbd re-reads its settings from its folder.
world_scanbd() {
  (cd / && SANE_CONFIG_DIR=/etc/scanbd exec stdbuf -oL -eL /usr/sbin/scanbd -f \
    -c /etc/scanbd/scanbd.conf >>"$dir/scanbd.log" 2>&1 </dev/null) &
  scanbd_pid=$!
}
# scanbm serving SANE's port on the private loopback one process per connection (socat ...
# nofork, as the socket unit and the inetd line do).
world_scanbm() {
  SANE_CONFIG_DIR=/etc/scanbd socat TCP-LISTEN:6566,bind=127.0.0.1,reuseaddr,fork \
    EXEC:"/usr/sbin/scanbm -c /etc/scanbd/scanbd.conf",nofork >>"$dir/socat.log" 2>&1 </dev/null &
  pids+=($!)
}
# Ends what `pids` names, by id, and waits up to 5 s for it to go.
world_end_pids() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for _ in $(seq 50); do
    local alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.1
  done
}
