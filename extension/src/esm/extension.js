// SPDX-License-Identifier: GPL-3.0-or-later
// GNOME Shell 45 and later: ES modules. All the work is in lib/.
import Clutter from 'gi://Clutter';
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import GObject from 'gi://GObject';
import Meta from 'gi://Meta';
import Shell from 'gi://Shell';
import St from 'gi://St';

import * as Main from 'resource:///org/gnome/shell/ui/main.js';
import * as MessageTray from 'resource:///org/gnome/shell/ui/messageTray.js';
import * as PanelMenu from 'resource:///org/gnome/shell/ui/panelMenu.js';
import * as PopupMenu from 'resource:///org/gnome/shell/ui/popupMenu.js';
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

import {DictationController} from './lib/dictation.js';
import {setTranslator} from './lib/i18n.js';

export default class VocetteExtension extends Extension {
    enable() {
        setTranslator(text => this.gettext(text));
        this._controller = new DictationController(
            {Gio, GLib, GObject, St, Clutter, Meta, Shell, Main, MessageTray, PanelMenu, PopupMenu},
            this.getSettings(), () => this.openPreferences(), ['-m', `${this.path}/microphones.js`]);
    }

    disable() {
        this._controller?.destroy();
        this._controller = null;
    }
}
