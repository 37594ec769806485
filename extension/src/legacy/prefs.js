// GNOME Shell 43 and 44: the preferences window. All the work is in lib/.
/* exported init, fillPreferencesWindow */

const {Adw, Gio, Gtk} = imports.gi;
const ExtensionUtils = imports.misc.extensionUtils;
const Me = ExtensionUtils.getCurrentExtension();

function init() {
}

function fillPreferencesWindow(window) {
    Me.imports.lib.prefsPages.fillPreferences(window, {Adw, Gio, Gtk}, ExtensionUtils.getSettings());
}
