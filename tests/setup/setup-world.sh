#!/bin/bash
# A Debian 12 machine for pushscan-setup's tests, inside private mount, PID and network
# namespaces (run under `unshare --mount --pid --fork --mount-proc --net`, as the namespace's
# first process): the machine's own /etc, /usr, /var and /opt with an overlay each whose upper
# folder is DIR/upper/NAME, a private /run with a system bus read from Debian's configuration and
# a private /tmp, the
# package installed with dpkg, and the tests' SANE backend installed as a backend package lays
# one (its library in SANE's folder, its name in /etc/sane.d/dll.d, its settings beside).
#
#   setup-world.sh DIR DEB BACKEND
#
# DIR/ready appears once the machine is laid; then the script waits until it is sent SIGTERM.
# Everything it and the tests started in the namespace ends with it (the kernel ends a PID
# namespace's processes with its first one).
set -u
dir=$1 deb=$2 backend=$3
log() { printf 'setup-world: %s\n' "$*" >>"$dir/world.log"; }
die() { log "$*"; touch "$dir/failed"; exit 1; }

mount --make-rprivate / || die "no private mounts"
cp "$deb" "$dir/package.deb" || die "cannot copy the package"
deb=$dir/package.deb
ip link set lo up || die "no loopback"
for name in etc usr var opt; do
  mkdir -p "$dir/upper/$name" "$dir/work/$name" || die "no upper folder"
  mount -t overlay overlay \
    -o "lowerdir=/$name,upperdir=$dir/upper/$name,workdir=$dir/work/$name" "/$name" ||
    die "cannot lay an overlay over /$name"
done
mount -t tmpfs -o mode=0755 tmpfs /run || die "no private /run"
mkdir -p /run/dbus /run/lock /run/test-units /run/world
# A private /tmp too (the event files of presses, the set-up's staging), with DIR kept at its
# path inside it.
mount --bind "$dir" /run/world || die "cannot keep $dir"
mount -t tmpfs -o mode=1777 tmpfs /tmp || die "no private /tmp"
mkdir -p "$dir" && mount --bind /run/world "$dir" || die "cannot put $dir back"

# The package, as apt would install it (its dependencies are the machine's already).
dpkg -i "$deb" >>"$dir/dpkg.log" 2>&1 || die "dpkg -i failed (see dpkg.log)"
# The backend, as a backend's package installs it.
sane=$(dirname "$(readlink -f /usr/lib/*/sane/libsane-test.so.1 | head -n 1)")
cp "$backend" "$sane/libsane-pslbtn.so.1" || die "cannot install the backend"
echo pslbtn >/etc/sane.d/dll.d/pslbtn
mkdir -p "$dir/state"
chmod 0777 "$dir/state"
printf 'state %s\ndevice libusb:001:004 PB-1\n' "$dir/state" >/etc/sane.d/pslbtn.conf

# A desktop user of the machine, for the listener, with a uid of its own: other tests on this
# machine end their throw-away users' processes by uid, and this namespace's processes are
# theirs to see.
id psl-setup-user >/dev/null 2>&1 ||
  useradd -M -d /nonexistent -u $((52000 + RANDOM % 8000)) psl-setup-user ||
  die "cannot add the desktop user"

dbus-daemon --system --nofork --nopidfile >>"$dir/dbus.log" 2>&1 &
for _ in $(seq 100); do [[ -S /run/dbus/system_bus_socket ]] && break; sleep 0.05; done
[[ -S /run/dbus/system_bus_socket ]] || die "the system bus did not start"

touch "$dir/ready"
trap 'exit 0' TERM INT
while :; do sleep 1 & wait $!; done
