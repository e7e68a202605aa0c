#!/usr/bin/env bash
# Installs the Debian packages that the build, the demo and the tests need, when any is missing.
# Only Debian's own packages are used; nothing else is downloaded.
set -euo pipefail

packages=(
  cmake make g++ pkg-config procps locales
  # cpack looks for the package's dependencies with dpkg-shlibdeps and runs file on what it packs.
  dpkg-dev file
  libpugixml-dev
  googletest libgtest-dev
  libbenchmark-dev
)
# Extra groups, asked for by the scripts that need them.
for group in "$@"; do
  case "$group" in
    sanitizers) packages+=(clang libclang-rt-14-dev) ;;
    tests) packages+=(faketime) ;;
    x11) packages+=(libxcb1-dev libxcb-ewmh-dev libxcb-icccm4-dev libxcb-res0-dev xvfb openbox x11-utils imagemagick zenity) ;;
    # Real scanning programs and SANE with its test backend, for the end-to-end tests of
    # pushscan-wrap's profiles.
    programs) packages+=(xsane simple-scan sane-utils libsane1) ;;
    # Real Wayland compositors, a session bus and what the activation tests run on them: sway with
    # a terminal, KWin and GNOME Shell with a GTK window (zenity), a stand-in notification daemon
    # in Python, and the D-Bus client library of the activation helper. GNOME Shell's tests set
    # its settings through their own dconf-service with gsettings and ask it with gdbus; node
    # checks the syntax of the extension's form that this GNOME Shell does not load.
    wayland) packages+=(libsystemd-dev dbus dbus-daemon sway foot kwin-wayland zenity python3-dbus python3-gi xwayland
                        gnome-shell dconf-service libglib2.0-bin nodejs) ;;
    # The scanner service (libsane and sd-event/sd-bus/sd-device/sd-login) and its tests'
    # clients: scanimage, a private system bus; the set-up built with it checksums its record
    # with libcrypto.
    scannerd) packages+=(libsane-dev libsystemd-dev sane-utils dbus-daemon libssl-dev) ;;
    # The real scanbd end to end: Debian's scanbd and scanbm (which bring openbsd-inetd; the tests
    # run neither it nor systemd), SANE's headers for the tests' own backend, socat to serve the
    # SANE port one scanbm a connection, a private system bus, ip for the private loopback, and
    # Python for the stand-in that tries to reach root's terminal; the listener's tests and
    # benchmark add sd-bus (libsystemd-dev) and a bus monitor (dbus-bin).
    scanbd) packages+=(scanbd libsane-dev sane-utils socat dbus-daemon iproute2 python3 libsystemd-dev dbus-bin) ;;
    *) echo "install-deps: unknown group $group" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "install-deps: installing ${missing[*]}"
  $sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# A locale whose collation differs from byte order, for the test that the database is read in
# byte order whatever the locale.
if ! locale -a 2>/dev/null | grep -qix 'en_US.utf8'; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo localedef -i en_US -c -f UTF-8 en_US.UTF-8
fi
