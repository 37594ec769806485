// GNOME Shell 45 and later: the preferences window. All the work is in lib/.
import Adw from 'gi://Adw';
import Gio from 'gi://Gio';
import Gtk from 'gi://Gtk?version=4.0';

import {ExtensionPreferences} from 'resource:///org/gnome/Shell/Extensions/js/extensions/prefs.js';

import {fillPreferences} from './lib/prefsPages.js';

export default class VocettePreferences extends ExtensionPreferences {
    fillPreferencesWindow(window) {
        fillPreferences(window, {Adw, Gio, Gtk}, this.getSettings());
    }
}
