// The window-raising extension's body, shared by both of its forms (extension.imports.js for
// GNOME Shell 40-44 and extension.module.js for 45 and later), which the build puts around it.
// Those give it Gio, GLib, Meta and Main, and call enable() and disable() on a WindowRaiser.
//
// It owns one name on the user's session bus and exports one method there: bring the topmost
// normal window of a process to the front, answering whether it found one. Everything enable()
// sets up, disable() takes down again, including any re-activation still pending.

const BUS_NAME = 'org.pushscan.WindowRaiser';
const OBJECT_PATH = '/org/pushscan/WindowRaiser';
const INTERFACE_XML = `<node>
  <interface name="org.pushscan.WindowRaiser">
    <method name="RaiseProcessWindow">
      <arg type="u" name="pid" direction="in"/>
      <arg type="b" name="found" direction="out"/>
    </method>
  </interface>
</node>`;

// A window mapped while the overview showed takes the focus back shortly after the overview
// lets go of its grab; for this long after that, the window asked for is activated again.
const SETTLE_MS = 1000;

// The process's windows that a user would switch to: normal ones and dialogs (a program's
// first window may be a dialog), never menus, tooltips or the like.
function windowsOfProcess(pid) {
    const wanted = [Meta.WindowType.NORMAL, Meta.WindowType.DIALOG, Meta.WindowType.MODAL_DIALOG];
    return global.get_window_actors()
        .map(actor => actor.get_meta_window())
        .filter(window => window && window.get_pid() === pid &&
            wanted.includes(window.get_window_type()));
}

function topmostWindowOf(pid) {
    // 0 and below name no client: the shell gives them to windows whose process is unknown.
    if (!Number.isInteger(pid) || pid <= 0)
        return null;
    const windows = windowsOfProcess(pid);
    if (windows.length === 0)
        return null;
    const stacked = global.display.sort_windows_by_stacking(windows);
    return stacked[stacked.length - 1];
}

// Un-minimised, on its workspace, raised and focused; the overview is hidden.
function activate(window) {
    if (window.minimized)
        window.unminimize();
    const workspaces = global.workspace_manager;
    const workspace = window.is_on_all_workspaces() || !window.get_workspace()
        ? workspaces.get_active_workspace_index()
        : window.get_workspace().index();
    Main.activateWindow(window, global.get_current_time(), workspace);
}

class WindowRaiser {
    constructor() {
        this._exported = null;
        this._nameId = 0;
        this._pending = [];  // [object, signal id] pairs, and GLib sources as [null, id]
    }

    enable() {
        this._exported = Gio.DBusExportedObject.wrapJSObject(INTERFACE_XML, {
            RaiseProcessWindow: pid => this._raise(pid),
        });
        this._exported.export(Gio.DBus.session, OBJECT_PATH);
        this._nameId = Gio.bus_own_name_on_connection(Gio.DBus.session, BUS_NAME,
            Gio.BusNameOwnerFlags.NONE, null, null);
    }

    disable() {
        this._cancelPending();
        if (this._nameId !== 0) {
            Gio.bus_unown_name(this._nameId);
            this._nameId = 0;
        }
        if (this._exported !== null) {
            this._exported.unexport();
            this._exported = null;
        }
    }

    _raise(pid) {
        const window = topmostWindowOf(pid);
        if (window === null)
            return false;
        this._cancelPending();
        const overviewShown = Main.overview.visible;
        activate(window);
        if (overviewShown)
            this._activateAgainAfterOverview(window);
        return true;
    }

    // Once the overview has gone, the window is activated again, and again if the focus moves
    // to another window within SETTLE_MS: that is the window mapped under the overview.
    _activateAgainAfterOverview(window) {
        const again = () => {
            if (window.get_compositor_private() !== null && global.display.focus_window !== window)
                activate(window);
        };
        const hidden = Main.overview.connect('hidden', () => {
            this._cancelPending();
            again();
            const focus = global.display.connect('notify::focus-window', () => {
                if (global.display.focus_window === window)
                    return;
                this._cancelPending();
                again();
            });
            this._pending.push([global.display, focus]);
            const timeout = GLib.timeout_add(GLib.PRIORITY_DEFAULT, SETTLE_MS, () => {
                // This source ends by returning; only the rest is taken down.
                this._pending = this._pending.filter(([, id]) => id !== timeout);
                this._cancelPending();
                return GLib.SOURCE_REMOVE;
            });
            this._pending.push([null, timeout]);
        });
        this._pending.push([Main.overview, hidden]);
    }

    _cancelPending() {
        for (const [object, id] of this._pending) {
            if (object === null)
                GLib.source_remove(id);
            else
                object.disconnect(id);
        }
        this._pending = [];
    }
}
