// SPDX-License-Identifier: GPL-3.0-or-later
// GNOME Shell 45 and later: the preferences window. All the work is in lib/.
import Adw from 'gi://Adw';
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import Gst from 'gi://Gst?version=1.0';
import Gtk from 'gi://Gtk?version=4.0';

import {ExtensionPreferences} from 'resource:///org/gnome/Shell/Extensions/js/extensions/prefs.js';

import {fillPreferences} from './lib/prefsPages.js';
import {setTranslator} from './lib/i18n.js';

export default class VocettePreferences extends ExtensionPreferences {
    fillPreferencesWindow(window) {
        setTranslator(text => this.gettext(text));
        fillPreferences(window, {Adw, Gio, GLib, Gst, Gtk}, this.getSettings());
    }
}
