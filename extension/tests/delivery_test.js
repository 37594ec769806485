// SPDX-License-Identifier: GPL-3.0-or-later
// Delivery's pure parts under bare gjs: which route a focused target takes, which
// modifiers hold a paste chord back, what the joiner follows (the text before the
// cursor, else what was typed into the same target).
import {chooseRoute, chordBreakingModifiers} from '../src/lib/delivery.js';
import {TypedMemory, joinText, textBeforeCursor} from '../src/lib/transcriptJoiner.js';

let failures = 0;
function expectEqual(what, actual, expected) {
    const a = JSON.stringify(actual), e = JSON.stringify(expected);
    if (a !== e) {
        failures++;
        printerr(`FAIL ${what}: got ${a}, expected ${e}`);
    }
}

// [text input focused, window (null: none), route]
const routes = [
    [true, {x11: false}, 'commit'],
    // The shell's own entries have a text input and no window.
    [true, null, 'commit'],
    [false, {x11: true}, 'paste'],
    [false, {x11: false}, 'no-text-input'],
    [false, null, 'nowhere'],
];
for (const [textInput, window, route] of routes)
    expectEqual(`chooseRoute(${textInput}, ${JSON.stringify(window)})`, chooseRoute({textInput, window}), route);

// Clutter's modifier bits, as the shell's seat reports them in its mask.
const M = {
    SHIFT_MASK: 1 << 0, LOCK_MASK: 1 << 1, CONTROL_MASK: 1 << 2, MOD1_MASK: 1 << 3, MOD2_MASK: 1 << 4,
    MOD3_MASK: 1 << 5, MOD4_MASK: 1 << 6, MOD5_MASK: 1 << 7, BUTTON1_MASK: 1 << 8,
    SUPER_MASK: 1 << 26, HYPER_MASK: 1 << 27, META_MASK: 1 << 28,
};
for (const [what, mask, held] of [
    ['nothing', 0, false],
    ['Caps Lock and Num Lock', M.LOCK_MASK | M.MOD2_MASK, false],
    ['a mouse button', M.BUTTON1_MASK, false],
    ['Alt from the shortcut', M.MOD1_MASK | M.MOD2_MASK, true],
    ['Super from the shortcut', M.SUPER_MASK | M.MOD4_MASK, true],
    ['Shift', M.SHIFT_MASK, true],
    ['AltGr', M.MOD5_MASK, true],
])
    expectEqual(`chordBreakingModifiers(${what})`, chordBreakingModifiers(mask, M) !== 0, held);

// [surrounding text, cursor, text before the cursor]
for (const [text, cursor, before] of [
    ['Hello world', 5, 'Hello'],
    ['Hello world', 11, 'Hello world'],
    // The cursor counts characters, not UTF-16 units.
    ['😀你好 end', 3, '😀你好'],
    ['', 0, ''],
    ['abc', 99, 'abc'],
    [null, 0, null],
])
    expectEqual(`textBeforeCursor(${JSON.stringify(text)}, ${cursor})`, textBeforeCursor(text, cursor), before);

// Two targets between phrases: each phrase joins to its own target's text, a later
// dictation joins to what was typed before, and the oldest targets are forgotten.
{
    const memory = new TypedMemory();
    const typeInto = (target, text) => {
        const typed = joinText(memory.get(target), text);
        memory.add(target, typed);
        return typed;
    };
    expectEqual('first phrase into A', typeInto('A', 'One.'), 'One.');
    expectEqual('first phrase into B', typeInto('B', '你好'), '你好');
    expectEqual('back to A', typeInto('A', 'Two.'), ' Two.');
    expectEqual('back to B', typeInto('B', '世界'), '世界');
    expectEqual('B after CJK, Latin', typeInto('B', 'Next.'), ' Next.');
    for (let i = 0; i < 100; i++)
        memory.add(`other-${i}`, 'x');
    expectEqual('an old target is forgotten', memory.get('A'), '');
    expectEqual('a recent target is kept', memory.get('other-99'), 'x');
    memory.add('long', 'a'.repeat(1000));
    expectEqual('only the end is kept', memory.get('long').length < 100, true);
}

if (failures > 0) {
    printerr(`${failures} failure(s)`);
    imports.system.exit(1);
}
print('all cases pass');
