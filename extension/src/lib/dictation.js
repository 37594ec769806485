// SPDX-License-Identifier: GPL-3.0-or-later
// The extension's working part: drives the dictation service, shows its state,
// has each final transcript delivered where the user types (delivery.js) and
// confirms what arrived. Everything it creates in the constructor is released by
// destroy(), which leaves the shell as it was.

import * as Choices from './serviceChoices.js';
import {acceleratorLabel} from './accelerators.js';
import {readCaptureDevices} from './captureDevices.js';
import {describeFailure} from './failureView.js';
import {_, format} from './i18n.js';
import {createIndicator} from './indicator.js';
import {ModelsMenu} from './modelsMenu.js';
import {Notifier} from './notifier.js';
import {ServiceClient, isServiceMissing} from './serviceClient.js';
import {PEAK_DECAY, describeState, levelHint, toggleAction} from './stateView.js';
import {Delivery} from './delivery.js';

const KEY_TOGGLE = 'toggle-dictation';
const KEY_STOP = 'stop-dictation';
// Figures kept for the delivery bench (signal received -> committed).
const KEPT_TIMINGS = 100;
// A dictation that has heard no speech for this long was forgotten: it ends itself.
const QUIET_LIMIT_MS = 120000;

export class DictationController {
    // `shell`: the shell's modules (Gio, GLib, GObject, St, Clutter, Meta, Shell,
    // Main, MessageTray, PanelMenu, PopupMenu). `settings`: the extension's own settings.
    // `openPreferences`: opens the preferences window. `microphonesArgv`: gjs's
    // arguments that run the package's microphones.js.
    constructor(shell, settings, openPreferences, microphonesArgv = null) {
        this._shell = shell;
        this._settings = settings;
        this._state = 'offline';
        this._detail = '';
        this._ticket = null;
        this._delivering = Promise.resolve();
        this._timeouts = new Set();
        this._connections = [];
        this._keybindings = [];
        this._destroyed = false;
        this._quietTimer = 0;
        this._startsPending = 0;
        this._errorDuringStart = null;
        this._peak = 0;
        this._microphonesArgv = microphonesArgv;
        // The tested device's name as the preferences show it, once looked up.
        this._deviceName = null;
        this.quietLimitMs = QUIET_LIMIT_MS;
        this.deliveryTimings = [];

        const {Gio, Main, St} = shell;
        this._openPreferences = openPreferences;
        this._serviceSettings = this._openServiceSettings();
        this._notifier = new Notifier(shell);
        this._delivery = new Delivery(shell,
            (title, body) => this._notifier.show('clipboard', _(title), _(body)));
        this._indicator = createIndicator(shell, {
            toggle: () => this.toggle(),
            stop: () => this.stop(),
            toggleTest: () => this._toggleTest(),
            choose: (key, value) => this._serviceSettings?.set_string(key, value),
            chooseModel: word => this._models.choose(word),
            cancelDownload: () => this._models.cancel(),
            // The list is read again whenever the menu opens: a model installed from a
            // terminal shows without a restart.
            menuOpened: () => this._models.refresh(),
            openPreferences,
        });
        this._models = new ModelsMenu(shell, this._serviceSettings, this._indicator, this._notifier);
        Main.panel.addToStatusArea('vocette', this._indicator);
        this._overlay = new St.Label({name: 'vocette-partial', style_class: 'vocette-partial', visible: false});
        Main.uiGroup.add_child(this._overlay);

        if (this._serviceSettings)
            this._connect(this._serviceSettings, 'changed', () => this._models.show());
        this._connect(settings, `changed::${KEY_TOGGLE}`, () => this._showShortcut());
        this._models.show();
        this._models.refresh();
        this._showShortcut();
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

    // The models part of the menu and the notices shown now, for the tests.
    get models() {
        return this._models;
    }

    get notices() {
        return this._notifier.shown;
    }

    // Every (object, handler id) this controller holds, for a leak check.
    get connections() {
        return this._connections.concat(this._delivery.connections);
    }

    destroy() {
        this._destroyed = true;
        const {GLib, Main} = this._shell;
        // A dictation must not go on typing into nothing once the extension is off.
        if (this._client.running && (describeState(this._state, '').dictating || this._state === 'testing'))
            this._client.call('Stop', null, null, {detached: true}).catch(() => {});
        this._client.destroy();
        this._models.destroy();
        this._notifier.destroy();
        this._delivery.destroy();
        for (const id of this._timeouts)
            GLib.source_remove(id);
        this._timeouts.clear();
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

    _showShortcut() {
        this._indicator.showShortcut(acceleratorLabel(this._settings.get_strv(KEY_TOGGLE)[0]));
    }

    _showState() {
        const view = describeState(this._state, this._detail);
        this._indicator.showState(view);
        if (view.testing)
            this._showTestHint();
    }

    _setState(state, detail) {
        const was = this._state;
        this._state = state;
        this._detail = detail;
        this._showState();
        if (state === 'error' && (was !== 'error' || detail !== this._shownError)) {
            this._shownError = detail;
            if (this._startsPending === 0)
                this._showFailure(detail);
            else
                this._errorDuringStart = detail;
        } else if (state !== 'error') {
            this._shownError = null;
        }
        const view = describeState(state, detail);
        if (!view.dictating)
            this._showPartial('');
        if (view.dictating && !describeState(was, '').dictating)
            this._armQuietTimer();
        else if (!view.dictating)
            this._disarmQuietTimer();
        if (state === 'testing' && was !== 'testing') {
            this._peak = 0;
            this._lookUpDevice();
        }
    }

    // A failure as a notice with the action that helps; the same failure again
    // (the user pressing again) replaces the notice, so it is seen again.
    _showFailure(message, {serviceMissing = false} = {}) {
        const values = this._models.values ?? {};
        const failure = describeFailure(message, {models: this._models.models, ...values, serviceMissing});
        const actions = [];
        const action = failure.action;
        if (action?.kind === 'install' || action?.kind === 'use')
            actions.push([action.label, () => this._models.choose(action.word)]);
        else if (action?.kind === 'preferences')
            actions.push([action.label, () => this._openPreferences()]);
        this._notifier.show('failure', failure.title, failure.body, {actions, urgent: true});
    }

    _call(method) {
        // A refused Start comes twice, as the state "error" and as the reply: the
        // reply shows it, so that every press shows its failure once.
        const start = method === 'Start';
        if (start) {
            this._startsPending++;
            this._errorDuringStart = null;
        }
        this._client.call(method).then(() => {
            // Accepted, then failed while preparing, before this reply came.
            if (start && !this._destroyed && this._errorDuringStart !== null)
                this._showFailure(this._errorDuringStart);
        }, e => {
            if (this._destroyed)
                return;
            this._showFailure(e.message, {serviceMissing: isServiceMissing(this._shell.Gio, e)});
        }).finally(() => {
            if (start) {
                this._startsPending--;
                this._errorDuringStart = null;
            }
        });
    }

    _armQuietTimer() {
        this._disarmQuietTimer();
        const {GLib} = this._shell;
        this._quietTimer = GLib.timeout_add(GLib.PRIORITY_DEFAULT, this.quietLimitMs, () => {
            this._timeouts.delete(this._quietTimer);
            this._quietTimer = 0;
            if (this._dictating) {
                this._call('Stop');
                this._notifier.show('quiet', _('Dictation ended'),
                    _('No speech for two minutes, so Vocette stopped listening.'), {transient: true});
            }
            return GLib.SOURCE_REMOVE;
        });
        this._timeouts.add(this._quietTimer);
    }

    _disarmQuietTimer() {
        if (!this._quietTimer)
            return;
        this._shell.GLib.source_remove(this._quietTimer);
        this._timeouts.delete(this._quietTimer);
        this._quietTimer = 0;
    }

    _showTestHint() {
        const node = this._serviceSettings?.get_string('microphone') ?? '';
        const device = this._deviceName ?? (node || _('Default microphone'));
        this._indicator.showDetail(format(_('%s: %s'), device, levelHint(this._peak)));
    }

    // The node name until the device list answers (a moment), then the device's name.
    _lookUpDevice() {
        const node = this._serviceSettings?.get_string('microphone') ?? '';
        this._deviceName = null;
        if (!node)
            return;
        readCaptureDevices(this._shell, this._microphonesArgv).then(devices => {
            const found = devices.find(d => d.node === node);
            if (this._destroyed || !found || this._state !== 'testing' ||
                this._serviceSettings?.get_string('microphone') !== node)
                return;
            this._deviceName = found.name;
            this._showTestHint();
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
        if (wasDictating) {
            this._notifier.show('failure', _('Dictation stopped'),
                _('The service ended. Dictate again to restart it.'), {urgent: true});
        }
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
        case 'LevelChanged': {
            const [level] = params.deepUnpack();
            this._indicator.showLevel(level);
            if (this._state === 'testing') {
                this._peak = Math.max(level, this._peak * PEAK_DECAY);
                this._showTestHint();
            }
            break;
        }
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
            // Speech was heard: the dictation is not forgotten.
            this._armQuietTimer();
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
}
