// GNOME Shell 40-44: the older `imports` form. Made by the build from window-raiser.js.
/* exported init */
const {Gio, GLib, Meta} = imports.gi;
const Main = imports.ui.main;

