// SPDX-License-Identifier: GPL-3.0-or-later
// The extension's notifications: one source of its own, notices kept in the message
// list, failures with the action that helps, and each notice of the same kind
// replacing the last one (so pressing again shows the failure again instead of
// nothing). Covers both notification interfaces of the shells it supports.

import {_} from './i18n.js';

const ICON = 'audio-input-microphone-symbolic';

export class Notifier {
    // `shell`: Main and MessageTray.
    constructor({Main, MessageTray}) {
        this._Main = Main;
        this._MessageTray = MessageTray;
        this._source = null;
        this._shown = new Map();  // kind -> notification
        // GNOME 46 took parameter objects in place of positional arguments.
        this._modern = typeof MessageTray.Source.prototype.addNotification === 'function';
    }

    // `kind` names the notice ("failure", "download", "clipboard"…): a new one of the
    // same kind replaces the old. `actions`: [[label, callback]…]. `transient`: a
    // confirmation that need not stay in the message list.
    show(kind, title, body, {actions = [], transient = false, urgent = false} = {}) {
        this.withdraw(kind);
        const source = this._ensureSource();
        const MessageTray = this._MessageTray;
        const urgency = urgent ? MessageTray.Urgency.HIGH : MessageTray.Urgency.NORMAL;
        let notification;
        if (this._modern) {
            notification = new MessageTray.Notification({source, title, body, isTransient: transient, urgency});
        } else {
            notification = new MessageTray.Notification(source, title, body);
            notification.setTransient(transient);
            notification.setUrgency(urgency);
        }
        for (const [label, callback] of actions)
            notification.addAction(label, callback);
        notification.connect('destroy', () => {
            if (this._shown.get(kind) === notification)
                this._shown.delete(kind);
        });
        this._shown.set(kind, notification);
        if (this._modern)
            source.addNotification(notification);
        else
            source.showNotification(notification);
        return notification;
    }

    withdraw(kind) {
        const old = this._shown.get(kind);
        this._shown.delete(kind);
        old?.destroy();
    }

    // What the tests read: the title and body of each notice shown now.
    get shown() {
        return [...this._shown.entries()].map(([kind, n]) => ({kind, title: n.title, body: n.bannerBodyText ?? n.body}));
    }

    destroy() {
        for (const kind of [...this._shown.keys()])
            this.withdraw(kind);
        this._source?.destroy();
        this._source = null;
    }

    _ensureSource() {
        if (this._source)
            return this._source;
        const MessageTray = this._MessageTray;
        const title = _('Vocette dictation');
        const source = this._modern
            ? new MessageTray.Source({title, iconName: ICON})
            : new MessageTray.Source(title, ICON);
        // The tray destroys a source whose last notice is gone; a new one is made then.
        source.connect('destroy', () => {
            if (this._source === source)
                this._source = null;
        });
        this._Main.messageTray.add(source);
        this._source = source;
        return source;
    }
}
