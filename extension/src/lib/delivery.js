// SPDX-License-Identifier: GPL-3.0-or-later
// Puts a final transcript where the user types. A text input the shell's input
// method has (Wayland clients with text-input, the shell's own entries) gets the
// text committed. An X11 window (XWayland, or a GNOME on Xorg session) is never
// given a text input, so it gets the text pasted: the text on the clipboard and
// the primary selection, and Shift+Insert from a virtual keyboard once the user's
// own modifiers are up, line breaks and all. Shift+Insert pastes in terminals,
// which take no Ctrl+V, and under any keyboard layout, where Ctrl+V from a
// virtual keyboard pastes nothing once the layout has no "v" (Russian, Greek…);
// the user's clipboard comes back once the window has had ample time to read
// ours. Anything else keeps the text on the clipboard with a notice that says why.
// The pure parts (route, modifiers, notices) run under bare gjs in the unit test.

import {N_} from './i18n.js';
import {joinText, splitLines, textBeforeCursor, TypedMemory} from './transcriptJoiner.js';

// The user-visible texts of delivery, in one place for translation.
export const NOTICES = {
    title: N_('Dictated text copied'),
    nowhere: N_('No text field had focus. Paste with Ctrl+V.'),
    noTextInput: N_('This window does not accept typed text. Paste with Ctrl+V.'),
    keysHeld: N_('Keys were held down, so nothing was pasted. Paste with Ctrl+V.'),
    focusMoved: N_('The focus moved; the rest is on the clipboard. Paste with Ctrl+V.'),
};

// The margins come from measuring (ExtensionTest.PasteTimingMeasured): X11 clients
// read the clipboard 3 to 10 ms after the chord, but a loaded shell once took 200 ms,
// a restore before the read pastes the user's old clipboard in place of the
// dictated text, and Chromium has been seen to miss a chord sent at once after the
// clipboard changed. The restore waits ten times the slowest read seen.
export const TIMING = {
    clipboardToChordMs: 20,
    restoreAfterMs: 2000,
    // An owner that does not answer for the user's old clipboard: it is not restored.
    clipboardReadMs: 250,
    // How long a phrase waits for the user to let go of the shortcut's keys.
    modifierWaitMs: 5000,
    pollMs: 10,
    // A Return goes through the input thread, a commit straight to the client; the
    // pause keeps the text after a line break from overtaking the key.
    returnSettleMs: 60,
};

// How text reaches the focused target: 'commit' (a text input has the focus),
// 'paste' (an X11 window), 'no-text-input' (a Wayland window with no text field
// focused), 'nowhere' (no window at all).
export function chooseRoute({textInput, window}) {
    if (textInput)
        return 'commit';
    if (!window)
        return 'nowhere';
    return window.x11 ? 'paste' : 'no-text-input';
}

// The modifiers in a Clutter modifier mask that would change a paste chord (Lock
// and Num Lock do not).
export function chordBreakingModifiers(mask, ModifierType) {
    const breaking = ModifierType.SHIFT_MASK | ModifierType.CONTROL_MASK | ModifierType.MOD1_MASK |
        ModifierType.MOD3_MASK | ModifierType.MOD4_MASK | ModifierType.MOD5_MASK |
        ModifierType.SUPER_MASK | ModifierType.HYPER_MASK | ModifierType.META_MASK;
    return mask & breaking;
}

export class Delivery {
    // `shell`: the shell's modules; `onNotice(title, body)` shows a notice.
    constructor(shell, onNotice) {
        this._shell = shell;
        this._onNotice = onNotice;
        this._memory = new TypedMemory();
        this._undelivered = '';
        this._timeouts = new Set();
        this._destroyed = false;
        this._restore = null;
        this._waitingForKeys = false;
        this._surroundingSerial = 0;
        this._surroundingTarget = null;
        // Which serial of the surrounding text each target reported after our last
        // typing there: unchanged means the report is older than what we typed.
        this._typedAtSerial = new Map();
        // Without the signal (never seen, but the shell's own API) every report counts
        // as older than our typing, and what was typed is followed instead.
        try {
            this._surroundingId = shell.Main.inputMethod.connect('surrounding-text-set', () => {
                this._surroundingSerial++;
                // The shell keeps the last report when the focus moves on: it is
                // believed only for the window that sent it.
                this._surroundingTarget = this._currentTarget().key;
            });
        } catch {
            this._surroundingId = 0;
        }
        this.timing = {...TIMING};
    }

    // Every (object, handler id) held, for a leak check.
    get connections() {
        return this._surroundingId ? [[this._shell.Main.inputMethod, this._surroundingId]] : [];
    }

    // Whether a paste waits for the user to let go of modifier keys.
    get waitingForKeys() {
        return this._waitingForKeys;
    }

    // A new dictation: what it could not type starts empty again. What was typed
    // into each target is kept, so the dictation joins to it.
    startDictation() {
        this._undelivered = '';
    }

    destroy() {
        this._destroyed = true;
        const {GLib, Main} = this._shell;
        if (this._surroundingId)
            Main.inputMethod.disconnect(this._surroundingId);
        for (const id of this._timeouts)
            GLib.source_remove(id);
        this._timeouts.clear();
        // A pending restore is done now rather than dropped: the user gets their
        // clipboard back unless they copied something since.
        this._restoreClipboard();
        this._virtualKeyboard = null;
    }

    // Delivers `text`; resolves true when the text is believed to have arrived,
    // false when it was kept on the clipboard.
    async deliver(text) {
        if (this._destroyed)
            return false;
        const target = this._currentTarget();
        const route = chooseRoute(target);
        if (route === 'nowhere' || route === 'no-text-input') {
            this._keepOnClipboard(text, route === 'nowhere' ? NOTICES.nowhere : NOTICES.noTextInput);
            return false;
        }
        const typed = joinText(this._textBefore(target), text);
        // A paste is read by the window some milliseconds after its chord, so a Return
        // sent after it could arrive first: a paste takes its line breaks with it.
        const pieces = route === 'commit' ? splitLines(typed) : [typed].filter(t => t !== '');
        for (const [i, piece] of pieces.entries()) {
            // The focus can go while a line break or a chord waits: the rest is kept.
            if (!this._sameTarget(target)) {
                this._memory.add(target.key, pieces.slice(0, i).join(''));
                this._keepOnClipboard(pieces.slice(i).join('').replace(/^\s+/u, ''), NOTICES.focusMoved);
                return false;
            }
            if (piece === '\n') {
                this._press([this._shell.Clutter.KEY_Return]);
                // eslint-disable-next-line no-await-in-loop
                await this._pause(this.timing.returnSettleMs);
            } else if (route === 'commit') {
                this._shell.Main.inputMethod.commit(piece);
            } else {
                // eslint-disable-next-line no-await-in-loop
                const pasted = await this._paste(piece, target);
                if (pasted !== 'pasted') {
                    this._memory.add(target.key, pieces.slice(0, i).join(''));
                    this._keepOnClipboard(pieces.slice(i).join('').replace(/^\s+/u, ''),
                        pasted === 'keys-held' ? NOTICES.keysHeld : NOTICES.focusMoved);
                    return false;
                }
            }
            if (this._destroyed)
                return false;
        }
        this._memory.add(target.key, typed);
        this._typedAtSerial.set(target.key, this._surroundingSerial);
        // A commit has arrived when it returns; a paste is believed when its chord
        // went, with no modifier held, to the window that had the focus when the phrase
        // came and has it still (no application tells whether it took the text).
        return route === 'commit' || this._sameTarget(target);
    }

    // The focused window and text input as a target: `key` names it for the joiner.
    _currentTarget() {
        const {Main, Meta} = this._shell;
        const focus = Main.inputMethod.currentFocus;
        const win = global.display.focus_window;
        const window = win ? {id: win.get_id(), x11: win.get_client_type() === Meta.WindowClientType.X11} : null;
        return {
            textInput: focus !== null,
            focus,
            window,
            key: `${window ? window.id : 'shell'}${focus !== null ? ':input' : ''}`,
        };
    }

    _sameTarget(target) {
        const now = this._currentTarget();
        return now.key === target.key && now.focus === target.focus;
    }

    // The text the next phrase follows: what the application reports before its
    // cursor when that report is newer than our last typing there, else what we
    // typed into this target before.
    _textBefore(target) {
        if (target.textInput) {
            const [text, cursor] = this._shell.Main.inputMethod.getSurroundingText?.() ?? [null, null];
            const before = textBeforeCursor(text, cursor);
            const typedAt = this._typedAtSerial.get(target.key);
            const fresh = typedAt === undefined || typedAt !== this._surroundingSerial;
            if (before !== null && fresh && this._surroundingTarget === target.key)
                return before;
        }
        return this._memory.get(target.key);
    }

    // One piece pasted into the X11 window of `target`: 'pasted', 'keys-held' or
    // 'focus-moved'. Shift+Insert takes the clipboard in most applications and the
    // primary selection in terminals: both hold the text.
    async _paste(text, target) {
        const {Clutter, St} = this._shell;
        const clipboard = St.Clipboard.get_default();
        const types = [St.ClipboardType.CLIPBOARD, St.ClipboardType.PRIMARY];
        if (this._restore === null) {
            const saved = await Promise.all(types.map(type => this._clipboardText(type)));
            this._restore = {types, saved, ours: null};
        } else {
            // A restore is still to come: it keeps the clipboard the user had first.
            this._cancelRestore();
        }
        for (const type of types)
            clipboard.set_text(type, text);
        this._restore.ours = text;
        await this._pause(this.timing.clipboardToChordMs);
        // The shortcut's own Alt or Super, still held, would make the chord another one.
        const waitedUntil = this._shell.GLib.get_monotonic_time() + this.timing.modifierWaitMs * 1000;
        while (chordBreakingModifiers(global.get_pointer()[2], Clutter.ModifierType) !== 0) {
            if (this._destroyed)
                return 'focus-moved';
            if (this._shell.GLib.get_monotonic_time() > waitedUntil) {
                this._waitingForKeys = false;
                this._scheduleRestore();
                return 'keys-held';
            }
            this._waitingForKeys = true;
            // eslint-disable-next-line no-await-in-loop
            await this._pause(this.timing.pollMs);
        }
        this._waitingForKeys = false;
        if (this._destroyed || !this._sameTarget(target)) {
            this._scheduleRestore();
            return 'focus-moved';
        }
        this._press([Clutter.KEY_Shift_L, Clutter.KEY_Insert]);
        this._scheduleRestore();
        return 'pasted';
    }

    // The clipboard's text, or null (none, not text, or no answer in time).
    _clipboardText(type) {
        return new Promise(resolve => {
            let done = false;
            const finish = text => {
                if (!done) {
                    done = true;
                    resolve(text);
                }
            };
            this._timeout(this.timing.clipboardReadMs, () => finish(null));
            this._shell.St.Clipboard.get_default().get_text(type, (_clipboard, text) => finish(text ?? null));
        });
    }

    _scheduleRestore() {
        this._cancelRestore();
        this._restoreId = this._timeout(this.timing.restoreAfterMs, () => {
            this._restoreId = 0;
            this._restoreClipboard();
        });
    }

    _cancelRestore() {
        if (this._restoreId) {
            this._shell.GLib.source_remove(this._restoreId);
            this._timeouts.delete(this._restoreId);
            this._restoreId = 0;
        }
    }

    // Puts back what the user had, unless the clipboard holds something newer than
    // our text (the user copied meanwhile) or what they had was not text (which
    // cannot be put back, so our text stays rather than an empty clipboard).
    _restoreClipboard() {
        const restore = this._restore;
        this._restore = null;
        if (restore === null)
            return;
        const {St} = this._shell;
        const clipboard = St.Clipboard.get_default();
        restore.types.forEach((type, i) => {
            const saved = restore.saved[i];
            if (saved === null)
                return;
            clipboard.get_text(type, (_clipboard, now) => {
                if (now === restore.ours)
                    clipboard.set_text(type, saved);
            });
        });
    }

    // Nothing can take the text: the whole of what this dictation could not type
    // goes on the clipboard, so a later phrase does not overwrite an earlier one.
    _keepOnClipboard(text, why) {
        const {St} = this._shell;
        // A restore to come would take this text off the clipboard again.
        this._cancelRestore();
        this._restore = null;
        this._undelivered += joinText(this._undelivered, text);
        St.Clipboard.get_default().set_text(St.ClipboardType.CLIPBOARD, this._undelivered);
        this._onNotice(NOTICES.title, why);
    }

    _press(keyvals) {
        const {Clutter, GLib} = this._shell;
        if (!this._virtualKeyboard) {
            const seat = Clutter.get_default_backend().get_default_seat();
            this._virtualKeyboard = seat.create_virtual_device(Clutter.InputDeviceType.KEYBOARD_DEVICE);
        }
        const now = GLib.get_monotonic_time();
        for (const keyval of keyvals)
            this._virtualKeyboard.notify_keyval(now, keyval, Clutter.KeyState.PRESSED);
        for (const keyval of keyvals.slice().reverse())
            this._virtualKeyboard.notify_keyval(now, keyval, Clutter.KeyState.RELEASED);
    }

    _timeout(ms, callback) {
        const {GLib} = this._shell;
        const id = GLib.timeout_add(GLib.PRIORITY_DEFAULT, ms, () => {
            this._timeouts.delete(id);
            callback();
            return GLib.SOURCE_REMOVE;
        });
        this._timeouts.add(id);
        return id;
    }

    _pause(ms) {
        return new Promise(resolve => this._timeout(ms, resolve));
    }
}
