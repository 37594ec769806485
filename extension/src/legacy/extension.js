// SPDX-License-Identifier: GPL-3.0-or-later
// GNOME Shell 43 and 44: the legacy import style. All the work is in lib/.
/* exported init */

const {Gio, GLib, GObject, St, Clutter, Meta, Shell} = imports.gi;
const Main = imports.ui.main;
const MessageTray = imports.ui.messageTray;
const PanelMenu = imports.ui.panelMenu;
const PopupMenu = imports.ui.popupMenu;
const ExtensionUtils = imports.misc.extensionUtils;
const Me = ExtensionUtils.getCurrentExtension();

class VocetteExtension {
    enable() {
        const {DictationController} = Me.imports.lib.dictation;
        this._controller = new DictationController(
            {Gio, GLib, GObject, St, Clutter, Meta, Shell, Main, MessageTray, PanelMenu, PopupMenu},
            ExtensionUtils.getSettings(), () => ExtensionUtils.openPrefs(),
            [`${Me.path}/microphones.js`, Me.path]);
    }

    disable() {
        this._controller?.destroy();
        this._controller = null;
    }
}

function init() {
    ExtensionUtils.initTranslations();
    Me.imports.lib.i18n.setTranslator(ExtensionUtils.gettext);
    return new VocetteExtension();
}
