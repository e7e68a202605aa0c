// The window-raising extension's body, shared by both of its forms (extension.imports.js for
// GNOME Shell 40-44 and extension.module.js for 45 and later), which the build puts around it.
// Those give it Gio, GLib, Meta and Main, and call enable() and disable() on a WindowRaiser.
//
// It owns one name on the user's session bus and exports one object there: look up the topmost
// normal window of a process (read-only), bring it to the front and answer, once the shell shows
// it focused (or the caller's time is up), whether it is; and the extension's version, so that a
// caller can tell an older one that still runs after an upgrade. Everything enable() sets up,
// disable() takes down again, including any re-activation or answer still pending.

const BUS_NAME = 'org.pushscan.WindowRaiser';
const OBJECT_PATH = '/org/pushscan/WindowRaiser';
// The build puts the version of metadata.json here.
const VERSION = @PSL_GNOME_EXTENSION_VERSION@;
const INTERFACE_XML = `<node>
  <interface name="org.pushscan.WindowRaiser">
    <property name="Version" type="u" access="read"/>
    <method name="LookUpProcessWindow">
      <arg type="u" name="pid" direction="in"/>
      <arg type="b" name="found" direction="out"/>
      <arg type="s" name="client" direction="out"/>
    </method>
    <method name="ActivateProcessWindow">
      <arg type="u" name="pid" direction="in"/>
      <arg type="u" name="wait_ms" direction="in"/>
      <arg type="b" name="found" direction="out"/>
      <arg type="b" name="active" direction="out"/>
      <arg type="s" name="state" direction="out"/>
    </method>
    <method name="RaiseProcessWindow">
      <arg type="u" name="pid" direction="in"/>
      <arg type="b" name="found" direction="out"/>
    </method>
  </interface>
</node>`;

// The longest a caller may have its answer held back.
const MAX_WAIT_MS = 2000;
// While the answer waits, the window's state is looked at this often besides on the signals.
const RECHECK_MS = 15;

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

// Which client the window is, as the caller names it.
function clientOf(window) {
    return window.get_client_type() === Meta.WindowClientType.X11 ? 'x11' : 'wayland';
}

// The window as the user sees it: why it is not the active one, or '' when it is (focused,
// not minimised, on the shown workspace, no overview over it).
function notActiveBecause(window) {
    if (window.get_compositor_private() === null)
        return 'the window has gone';
    if (window.minimized)
        return 'the window is minimised';
    if (Main.overview.visible)
        return 'the overview is shown';
    const workspace = window.get_workspace();
    if (!window.is_on_all_workspaces() && workspace !== null &&
        workspace !== global.workspace_manager.get_active_workspace())
        return 'the window is on another workspace';
    const focus = global.display.focus_window;
    if (focus !== window && (focus === null || focus.get_transient_for() !== window))
        return 'another window has the focus';
    return '';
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
        this._answers = [];  // answers held back until the window shows: functions that end them
    }

    enable() {
        this._exported = Gio.DBusExportedObject.wrapJSObject(INTERFACE_XML, {
            get Version() {
                return VERSION;
            },
            LookUpProcessWindow: pid => {
                const window = topmostWindowOf(pid);
                return window === null ? [false, ''] : [true, clientOf(window)];
            },
            ActivateProcessWindowAsync: (params, invocation) =>
                this._activateAndAnswer(params[0], params[1], invocation),
            RaiseProcessWindow: pid => this._raise(pid) !== null,
        });
        this._exported.export(Gio.DBus.session, OBJECT_PATH);
        this._nameId = Gio.bus_own_name_on_connection(Gio.DBus.session, BUS_NAME,
            Gio.BusNameOwnerFlags.NONE, null, null);
    }

    disable() {
        for (const end of this._answers.slice())
            end();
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
            return null;
        this._cancelPending();
        const overviewShown = Main.overview.visible;
        activate(window);
        if (overviewShown)
            this._activateAgainAfterOverview(window);
        return window;
    }

    // Activates the window, then answers as soon as it shows active, or when wait_ms have passed
    // with why it does not: the caller counts it done only on this answer.
    _activateAndAnswer(pid, waitMs, invocation) {
        const window = this._raise(pid);
        if (window === null) {
            invocation.return_value(new GLib.Variant('(bbs)', [false, false, 'no window']));
            return;
        }
        let why = notActiveBecause(window);
        if (why === '') {
            invocation.return_value(new GLib.Variant('(bbs)', [true, true, 'active']));
            return;
        }
        const ids = [];
        const end = () => {
            for (const [object, id] of ids) {
                if (object === null)
                    GLib.source_remove(id);
                else
                    object.disconnect(id);
            }
            this._answers = this._answers.filter(other => other !== end);
            const state = why === '' ? 'active' : why;
            invocation.return_value(new GLib.Variant('(bbs)', [true, why === '', state]));
        };
        const check = () => {
            why = notActiveBecause(window);
            if (why === '')
                end();
        };
        ids.push([global.display, global.display.connect('notify::focus-window', check)]);
        ids.push([Main.overview, Main.overview.connect('hidden', check)]);
        const started = GLib.get_monotonic_time();
        const limitUs = Math.min(waitMs, MAX_WAIT_MS) * 1000;
        const poll = GLib.timeout_add(GLib.PRIORITY_DEFAULT, RECHECK_MS, () => {
            why = notActiveBecause(window);
            if (why === '' || GLib.get_monotonic_time() - started >= limitUs) {
                // This source ends by returning; end() must not remove it again.
                ids.splice(ids.findIndex(([object]) => object === null), 1);
                end();
                return GLib.SOURCE_REMOVE;
            }
            return GLib.SOURCE_CONTINUE;
        });
        ids.push([null, poll]);
        this._answers.push(end);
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
