// SPDX-License-Identifier: GPL-3.0-or-later
// GNOME Shell 43 and 44: the preferences window. All the work is in lib/.
/* exported init, fillPreferencesWindow */

const {Adw, Gio, GLib, Gtk} = imports.gi;
const ExtensionUtils = imports.misc.extensionUtils;
const Me = ExtensionUtils.getCurrentExtension();

function init() {
    ExtensionUtils.initTranslations();
    Me.imports.lib.i18n.setTranslator(ExtensionUtils.gettext);
}

function fillPreferencesWindow(window) {
    // The capture devices are listed through GStreamer when its bindings are there.
    let Gst = null;
    try {
        imports.gi.versions.Gst = '1.0';
        Gst = imports.gi.Gst;
    } catch {
        Gst = null;
    }
    Me.imports.lib.prefsPages.fillPreferences(window, {Adw, Gio, GLib, Gst, Gtk}, ExtensionUtils.getSettings());
}
