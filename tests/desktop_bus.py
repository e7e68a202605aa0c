#!/usr/bin/python3
"""Session-bus stand-ins and probes for the activation tests, on a private bus.

  desktop_bus.py notifications LOG   own org.freedesktop.Notifications; append each Notify call
                                     to LOG as one JSON line (app, icon, summary, body)
  desktop_bus.py raiser LOG          own org.pushscan.WindowRaiser as GNOME Shell's extension
                                     does; append each call to LOG (none may come)
  desktop_bus.py kwin-active         print KWin's active window as "PID MINIMISED", or "none"
  desktop_bus.py kwin-minimise PID   minimise PID's windows in KWin, then print "done"
  desktop_bus.py kwin-activate PID   activate PID's last window in KWin, then print "done"

The bus is the one in DBUS_SESSION_BUS_ADDRESS. KWin answers through a script of its own, so
the tests learn what KWin itself holds, not what the code under test claims.
"""
import json
import os
import sys
import tempfile

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)


class Notifications(dbus.service.Object):
    def __init__(self, bus, log):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.log = log
        self.next_id = 1

    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i",
                         out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        with open(self.log, "a", encoding="utf-8") as f:
            f.write(json.dumps({"app": str(app), "icon": str(icon), "summary": str(summary),
                                "body": str(body)}) + "\n")
        self.next_id += 1
        return dbus.UInt32(self.next_id - 1)

    @dbus.service.method("org.freedesktop.Notifications", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method("org.freedesktop.Notifications", out_signature="ssss")
    def GetServerInformation(self):
        return ("stand-in", "tests", "1", "1.2")


class Raiser(dbus.service.Object):
    def __init__(self, bus, log):
        super().__init__(bus, "/org/pushscan/WindowRaiser")
        self.log = log

    @dbus.service.method("org.pushscan.WindowRaiser", in_signature="u", out_signature="b")
    def RaiseProcessWindow(self, pid):
        with open(self.log, "a", encoding="utf-8") as f:
            f.write(json.dumps({"pid": int(pid)}) + "\n")
        return True


class Answer(dbus.service.Object):
    def __init__(self, bus, loop):
        super().__init__(bus, "/Probe")
        self.loop = loop
        self.text = None

    @dbus.service.method("org.pushscan.Probe", in_signature="s", out_signature="")
    def Done(self, text):
        self.text = str(text)
        self.loop.quit()


def run_kwin_script(body):
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()
    answer = Answer(bus, loop)
    script = ("(function () {\n" + body + "\n})();\n").replace("@ME@", bus.get_unique_name())
    with tempfile.NamedTemporaryFile("w", suffix=".js", dir=os.environ["XDG_RUNTIME_DIR"],
                                     delete=False) as f:
        f.write(script)
        path = f.name
    name = "probe-%d" % os.getpid()
    try:
        scripting = bus.get_object("org.kde.KWin", "/Scripting")
        script_id = scripting.loadScript(path, name, dbus_interface="org.kde.kwin.Scripting",
                                         signature="ss")
        bus.get_object("org.kde.KWin", "/%d" % script_id).run(
            dbus_interface="org.kde.kwin.Script")
        GLib.timeout_add(10000, loop.quit)
        loop.run()
        scripting.unloadScript(name, dbus_interface="org.kde.kwin.Scripting")
    finally:
        os.unlink(path)
    return answer.text


REPLY = 'callDBus("@ME@", "/Probe", "org.pushscan.Probe", "Done", %s);'


def main():
    if sys.argv[1:2] == ["notifications"] and len(sys.argv) == 3:
        bus = dbus.SessionBus()
        loop = GLib.MainLoop()
        service = Notifications(bus, sys.argv[2])
        name = dbus.service.BusName("org.freedesktop.Notifications", bus)
        loop.run()
        del service, name
    elif sys.argv[1:2] == ["raiser"] and len(sys.argv) == 3:
        bus = dbus.SessionBus()
        loop = GLib.MainLoop()
        service = Raiser(bus, sys.argv[2])
        name = dbus.service.BusName("org.pushscan.WindowRaiser", bus)
        loop.run()
        del service, name
    elif sys.argv[1:2] == ["kwin-active"]:
        print(run_kwin_script(
            "var w = workspace.activeClient;\n" +
            REPLY % 'w ? (w.pid + " " + (w.minimized ? 1 : 0)) : "none"'))
    elif sys.argv[1:2] == ["kwin-minimise"] and len(sys.argv) == 3:
        pid = int(sys.argv[2])
        print(run_kwin_script(
            "var list = workspace.clientList();\n"
            "for (var i = 0; i < list.length; ++i)\n"
            "  if (list[i].pid === %d) list[i].minimized = true;\n" % pid +
            REPLY % '"done"'))
    elif sys.argv[1:2] == ["kwin-activate"] and len(sys.argv) == 3:
        pid = int(sys.argv[2])
        print(run_kwin_script(
            "var list = workspace.clientList();\n"
            "for (var i = 0; i < list.length; ++i)\n"
            "  if (list[i].pid === %d) workspace.activeClient = list[i];\n" % pid +
            REPLY % '"done"'))
    else:
        sys.exit(2)


if __name__ == "__main__":
    main()
