// The extension's working part: drives the dictation service, shows its state,
// has each final transcript delivered where the user types (delivery.js) and
// confirms what arrived. Everything it creates in the constructor is released by
// destroy(), which leaves the shell as it was.

import * as Choices from './serviceChoices.js';
import {createIndicator} from './indicator.js';
import {ServiceClient} from './serviceClient.js';
import {describeState, toggleAction} from './stateView.js';
import {Delivery} from './delivery.js';

const KEY_TOGGLE = 'toggle-dictation';
const KEY_STOP = 'stop-dictation';
// Figures kept for the delivery bench (signal received -> committed).
const KEPT_TIMINGS = 100;

export class DictationController {
    // `shell`: the shell's modules (Gio, GLib, GObject, St, Clutter, Meta, Shell,
    // Main, PanelMenu, PopupMenu). `settings`: the extension's own settings.
    // `openPreferences`: opens the preferences window.
    constructor(shell, settings, openPreferences) {
        this._shell = shell;
        this._settings = settings;
        this._state = 'offline';
        this._detail = '';
        this._ticket = null;
        this._delivering = Promise.resolve();
        this._connections = [];
        this._keybindings = [];
        this._destroyed = false;
        this.deliveryTimings = [];

        const {Gio, Main, St} = shell;
        this._delivery = new Delivery(shell, (title, body) => this._notify(title, body));
        this._serviceSettings = this._openServiceSettings();
        this._indicator = createIndicator(shell, {
            toggle: () => this.toggle(),
            stop: () => this.stop(),
            toggleTest: () => this._toggleTest(),
            choose: (key, value) => this._serviceSettings?.set_string(key, value),
            openPreferences,
        });
        Main.panel.addToStatusArea('vocette', this._indicator);
        this._overlay = new St.Label({name: 'vocette-partial', style_class: 'vocette-partial', visible: false});
        Main.uiGroup.add_child(this._overlay);

        if (this._serviceSettings) {
            this._connect(this._serviceSettings, 'changed', () => this._showChoices());
        }
        this._showChoices();
        this._showState();

        for (const [key, handler] of [[KEY_TOGGLE, () => this.toggle()], [KEY_STOP, () => this.stop()]]) {
            Main.wm.addKeybinding(key, settings, shell.Meta.KeyBindingFlags.IGNORE_AUTOREPEAT,
                shell.Shell.ActionMode.NORMAL | shell.Shell.ActionMode.OVERVIEW |
                shell.Shell.ActionMode.POPUP, handler);
            this._keybindings.push(key);
        }

        this._client = new ServiceClient({Gio, GLib: shell.GLib}, {
            onSignal: (name, params) => this._onSignal(name, params),
            onAppeared: () => this._onAppeared(),
            onVanished: () => this._onVanished(),
        });
    }

    // The Start/Finish shortcut.
    toggle() {
        const action = toggleAction(this._state);
        if (action === 'Start') {
            this._delivery.startDictation();
            this._ticket = null;
        }
        this._call(action);
    }

    // The stop shortcut: ends dictation at once.
    stop() {
        if (this._client.running)
            this._call('Stop');
    }

    // What the tests read through the shell's evaluation interface.
    get state() {
        return this._state;
    }

    get partialText() {
        return this._overlay.visible ? this._overlay.text : '';
    }

    // Every (object, handler id) this controller holds, for a leak check.
    get connections() {
        return this._connections.concat(this._delivery.connections);
    }

    destroy() {
        this._destroyed = true;
        const {Main} = this._shell;
        // A dictation must not go on typing into nothing once the extension is off.
        if (this._client.running && (describeState(this._state, '').dictating || this._state === 'testing'))
            this._client.call('Stop', null, null, {detached: true}).catch(() => {});
        this._client.destroy();
        this._delivery.destroy();
        for (const key of this._keybindings)
            Main.wm.removeKeybinding(key);
        this._keybindings = [];
        for (const [object, id] of this._connections)
            object.disconnect(id);
        this._connections = [];
        this._overlay.destroy();
        this._indicator.destroy();
        this._serviceSettings = null;
    }

    _connect(object, signal, handler) {
        this._connections.push([object, object.connect(signal, handler)]);
    }

    _openServiceSettings() {
        const {Gio} = this._shell;
        const schema = Gio.SettingsSchemaSource.get_default()?.lookup(Choices.SERVICE_SCHEMA, true);
        return schema ? new Gio.Settings({settings_schema: schema}) : null;
    }

    _showChoices() {
        const s = this._serviceSettings;
        this._indicator.showChoices(s ? {
            model: s.get_string('model') || 'base',
            language: s.get_string('language') || 'auto',
        } : null);
    }

    _showState() {
        this._indicator.showState(describeState(this._state, this._detail));
    }

    _setState(state, detail) {
        const was = this._state;
        this._state = state;
        this._detail = detail;
        this._showState();
        if (state === 'error' && (was !== 'error' || detail !== this._shownError)) {
            this._shownError = detail;
            this._notify('Dictation failed', detail);
        } else if (state !== 'error') {
            this._shownError = null;
        }
        if (!describeState(state, detail).dictating)
            this._showPartial('');
    }

    _call(method) {
        this._client.call(method).catch(e => {
            // A refused Start has already shown the same words as the state "error".
            if (this._destroyed || (this._state === 'error' && this._detail === e.message))
                return;
            this._notify('Dictation failed', e.message);
        });
    }

    _toggleTest() {
        this._call(this._state === 'testing' ? 'StopTest' : 'StartTest');
    }

    _onAppeared() {
        this._client.call('GetState', null, '(ss)').then(([state, detail]) => {
            // A StateChanged that arrived meanwhile is newer than this answer.
            if (!this._destroyed && this._state === 'offline')
                this._setState(state, detail);
        }).catch(() => {});
    }

    _onVanished() {
        const wasDictating = describeState(this._state, '').dictating || this._state === 'testing';
        this._ticket = null;
        this._setState('offline', '');
        if (wasDictating)
            this._notify('Dictation stopped', 'The dictation service ended unexpectedly. Start dictating again to restart it.');
    }

    _onSignal(name, params) {
        if (this._destroyed)
            return;
        switch (name) {
        case 'StateChanged': {
            const [state, detail] = params.deepUnpack();
            this._setState(state, detail);
            break;
        }
        case 'LevelChanged':
            this._indicator.showLevel(params.deepUnpack()[0]);
            break;
        case 'DeliveryTicket':
            if (this._dictating)
                this._ticket = params.deepUnpack()[0];
            break;
        case 'Transcript': {
            // Text is typed only into a dictation the user started, never because
            // something on the bus says so while none runs.
            if (!this._dictating)
                break;
            const [text, final] = params.deepUnpack();
            if (!final) {
                this._showPartial(text);
                break;
            }
            const received = this._shell.GLib.get_monotonic_time();
            const ticket = this._ticket;
            this._ticket = null;
            this._showPartial('');
            // One transcript at a time: a line break inside one waits for its key.
            this._delivering = this._delivering
                .then(() => this._deliver(text, ticket, received))
                .catch(e => logError(e, 'Vocette: delivering a transcript'));
            break;
        }
        }
    }

    get _dictating() {
        return describeState(this._state, this._detail).dictating;
    }

    _showPartial(text) {
        const {Main} = this._shell;
        if (!text) {
            this._overlay.hide();
            return;
        }
        this._overlay.text = text;
        const monitor = Main.layoutManager.primaryMonitor;
        if (monitor) {
            const [, width] = this._overlay.get_preferred_width(-1);
            const [, height] = this._overlay.get_preferred_height(width);
            this._overlay.set_position(
                Math.round(monitor.x + (monitor.width - width) / 2),
                Math.round(monitor.y + monitor.height - height - monitor.height / 10));
        }
        this._overlay.show();
    }

    async _deliver(text, ticket, received) {
        if (this._destroyed)
            return;
        const delivered = await this._delivery.deliver(text);
        if (!delivered || this._destroyed)
            return;
        this._keepTiming(received);
        if (ticket !== null)
            this._client.call('ReportDelivery', new this._shell.GLib.Variant('(u)', [ticket])).catch(() => {});
    }

    _keepTiming(received) {
        this.deliveryTimings.push(this._shell.GLib.get_monotonic_time() - received);
        if (this.deliveryTimings.length > KEPT_TIMINGS)
            this.deliveryTimings.shift();
    }

    _notify(title, body) {
        this._shell.Main.notify(title, body);
    }
}
