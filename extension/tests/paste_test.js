// SPDX-License-Identifier: GPL-3.0-or-later
// The paste route's rules for the user's clipboard and for a focus that moves,
// with stand-ins for the shell's clipboard, seat and windows (the headless-shell
// tests paste into real X11 windows; these cover what they cannot arrange): the
// user's clipboard comes back only while it still holds the dictated text and
// only if it was text; text that could not be pasted stays on the clipboard and
// is not reported as delivered; both selections carry the text, since Shift+Insert
// pastes the clipboard in most applications and the primary selection in terminals.
import GLib from 'gi://GLib';
import System from 'system';

import {Delivery, NOTICES} from '../src/lib/delivery.js';

let failures = 0;
function expectEqual(what, actual, expected) {
    const a = JSON.stringify(actual), e = JSON.stringify(expected);
    if (a !== e) {
        failures++;
        printerr(`FAIL ${what}: got ${a}, expected ${e}`);
    }
}

function sleep(ms) {
    return new Promise(resolve => GLib.timeout_add(GLib.PRIORITY_DEFAULT, ms, () => {
        resolve();
        return GLib.SOURCE_REMOVE;
    }));
}

const ClipboardType = {CLIPBOARD: 0, PRIMARY: 1};
const ModifierType = {
    SHIFT_MASK: 1 << 0, CONTROL_MASK: 1 << 2, MOD1_MASK: 1 << 3, MOD3_MASK: 1 << 5, MOD4_MASK: 1 << 6,
    MOD5_MASK: 1 << 7, SUPER_MASK: 1 << 26, HYPER_MASK: 1 << 27, META_MASK: 1 << 28,
};
const KEYS = {KEY_Control_L: 'Control_L', KEY_v: 'v', KEY_Shift_L: 'Shift_L', KEY_Insert: 'Insert', KEY_Return: 'Return'};

// A desktop of one X11 window that reads the clipboard 5 ms after Shift+Insert (a
// terminal: the primary selection).
function makeDesktop({wmClass = 'Gedit', clipboard = 'user text', primary = 'user selection'} = {}) {
    const desktop = {
        contents: [clipboard, primary],
        mods: 0,
        chords: [],
        received: '',
        notices: [],
    };
    const window = {get_id: () => 7, get_client_type: () => 1, get_wm_class: () => wmClass};
    desktop.window = window;
    const pressed = [];
    const keyboard = {
        notify_keyval(_time, key, state) {
            if (state === 'pressed') {
                pressed.push(key);
                return;
            }
            if (pressed.length > 0) {
                desktop.chords.push(pressed.join('+'));
                const chord = pressed.join('+');
                const from = wmClass === 'XTerm' ? ClipboardType.PRIMARY : ClipboardType.CLIPBOARD;
                if (chord === 'Shift_L+Insert') {
                    GLib.timeout_add(GLib.PRIORITY_DEFAULT, 5, () => {
                        desktop.received += desktop.contents[from] ?? '';
                        return GLib.SOURCE_REMOVE;
                    });
                }
                pressed.length = 0;
            }
        },
    };
    const shell = {
        GLib,
        Main: {
            inputMethod: {
                currentFocus: null, connect: () => 1, disconnect() {}, getSurroundingText: () => [null, null],
            },
        },
        Meta: {WindowClientType: {X11: 1}},
        St: {
            ClipboardType,
            Clipboard: {
                get_default: () => ({
                    get_text(type, callback) {
                        GLib.idle_add(GLib.PRIORITY_DEFAULT, () => {
                            callback(this, desktop.contents[type]);
                            return GLib.SOURCE_REMOVE;
                        });
                    },
                    set_text(type, text) {
                        desktop.contents[type] = text;
                    },
                }),
            },
        },
        Clutter: {
            ...KEYS, ModifierType,
            KeyState: {PRESSED: 'pressed', RELEASED: 'released'},
            InputDeviceType: {KEYBOARD_DEVICE: 0},
            get_default_backend: () => ({get_default_seat: () => ({create_virtual_device: () => keyboard})}),
        },
    };
    globalThis.global = {display: {focus_window: window}, get_pointer: () => [0, 0, desktop.mods]};
    desktop.delivery = new Delivery(shell, (title, body) => desktop.notices.push(body));
    Object.assign(desktop.delivery.timing, {clipboardToChordMs: 5, restoreAfterMs: 60, modifierWaitMs: 200});
    return desktop;
}

{
    // Pasted, confirmed, and the user's clipboard back once the window has read it.
    const d = makeDesktop();
    expectEqual('pasted into the editor', await d.delivery.deliver('Hello there.'), true);
    await sleep(30);
    expectEqual('the window read the dictated text', d.received, 'Hello there.');
    expectEqual('the chord', d.chords, ['Shift_L+Insert']);
    expectEqual('the dictated text on the clipboard meanwhile', d.contents[0], 'Hello there.');
    await sleep(80);
    expectEqual("the user's clipboard back", d.contents, ['user text', 'user selection']);
    // The next phrase joins to what was typed into this window.
    await d.delivery.deliver('Next.');
    await sleep(30);
    expectEqual('joined to the window', d.received, 'Hello there. Next.');
    d.delivery.destroy();
}
{
    // The user copies something before the restore: their copy stays.
    const d = makeDesktop();
    await d.delivery.deliver('Dictated.');
    await sleep(20);
    d.contents[0] = 'copied by the user';
    await sleep(100);
    expectEqual("the user's new copy kept", d.contents[0], 'copied by the user');
    d.delivery.destroy();
}
{
    // What the user had was no text (an image): it cannot come back, so the dictated
    // text stays rather than an empty clipboard.
    const d = makeDesktop({clipboard: null});
    await d.delivery.deliver('Dictated.');
    await sleep(120);
    expectEqual('the dictated text stays', d.contents[0], 'Dictated.');
    d.delivery.destroy();
}
{
    // A terminal reads the primary selection: it holds the text too, and is restored.
    const d = makeDesktop({wmClass: 'XTerm'});
    expectEqual('pasted into the terminal', await d.delivery.deliver('ls -l'), true);
    await sleep(30);
    expectEqual('the terminal read it', [d.received, d.chords], ['ls -l', ['Shift_L+Insert']]);
    await sleep(80);
    expectEqual('both selections back', d.contents, ['user text', 'user selection']);
    d.delivery.destroy();
}
{
    // Alt held while the focus moves to another window: nothing is pasted, the text
    // stays on the clipboard for the user, not confirmed, and the notice says why.
    const d = makeDesktop();
    d.mods = ModifierType.MOD1_MASK;
    const result = d.delivery.deliver('Not for that window.');
    await sleep(40);
    globalThis.global.display.focus_window = {get_id: () => 8, get_client_type: () => 1, get_wm_class: () => 'Other'};
    d.mods = 0;
    expectEqual('not delivered', await result, false);
    expectEqual('no chord', d.chords, []);
    await sleep(100);
    expectEqual('the text on the clipboard', d.contents[0], 'Not for that window.');
    expectEqual('the notice', d.notices, [NOTICES.focusMoved]);
    d.delivery.destroy();
}
{
    // Keys held past the wait: kept on the clipboard with its own notice; what the
    // dictation could not type accumulates there.
    const d = makeDesktop();
    d.mods = ModifierType.SUPER_MASK;
    expectEqual('held: not delivered', await d.delivery.deliver('One.'), false);
    expectEqual('held again: not delivered', await d.delivery.deliver('Two.'), false);
    await sleep(100);
    expectEqual('both on the clipboard', d.contents[0], 'One. Two.');
    expectEqual('the notices', d.notices, [NOTICES.keysHeld, NOTICES.keysHeld]);
    d.delivery.destroy();
}

if (failures > 0) {
    printerr(`${failures} failure(s)`);
    System.exit(1);
}
print('all cases pass');
