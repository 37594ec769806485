// SPDX-License-Identifier: GPL-3.0-or-later
// How a final transcript joins the text already before the cursor: one space
// between sentences and between CJK and other scripts, none before punctuation,
// none between two CJK pieces, none after a line break or at the start; and what
// this extension typed into each target before, for targets that do not report
// their text. No shell imports: runs under bare gjs in the unit test.

// Punctuation that attaches to the text before it.
const CLOSING = /^[.,;:!?%)\]}»”’…]/u;
const OPENING = /[([{«“‘]$/u;
// Full-width punctuation carries its own spacing: it takes no space on either side.
const FULLWIDTH_PUNCTUATION = /[\u3000-\u303f\uff01-\uff0f\uff1a-\uff20\uff3b-\uff40\uff5b-\uff65]/u;
// Scripts written without spaces between words and sentences (Korean is spaced).
const UNSPACED = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\u30fc]/u;
const PICTOGRAPH = /\p{Extended_Pictographic}/u;

function attachesToCjk(char) {
    return UNSPACED.test(char) || PICTOGRAPH.test(char);
}

// What to type for `text` after `previous` (the text before the cursor, or what
// was typed there before; '' at the start of a field): the text with the
// separator it needs.
export function joinText(previous, text) {
    if (text === '' || previous === '')
        return text;
    const last = Array.from(previous).pop();
    const first = Array.from(text)[0];
    if (/\s/u.test(last) || /\s/u.test(first))
        return text;
    if (CLOSING.test(first) || OPENING.test(last))
        return text;
    if (FULLWIDTH_PUNCTUATION.test(last) || FULLWIDTH_PUNCTUATION.test(first))
        return text;
    // CJK next to CJK, or an emoji right after or before it, is written together.
    if ((UNSPACED.test(last) && attachesToCjk(first)) || (UNSPACED.test(first) && attachesToCjk(last)))
        return text;
    return ` ${text}`;
}

// The text before the cursor, from an input method's surrounding text and its
// cursor (counted in characters); null when the application reports none.
export function textBeforeCursor(surrounding, cursor) {
    if (typeof surrounding !== 'string')
        return null;
    const chars = Array.from(surrounding);
    const at = Number.isInteger(cursor) && cursor >= 0 && cursor <= chars.length ? cursor : chars.length;
    return chars.slice(0, at).join('');
}

// How much of what was typed is kept per target: the joiner only looks at the end.
const KEPT_CHARS = 16;
const KEPT_TARGETS = 64;

// What was typed last into each target (a window, with its text input), so a
// later phrase or a later dictation into the same target joins to it and one
// into another target starts afresh. The oldest targets are forgotten first.
export class TypedMemory {
    constructor() {
        this._typed = new Map();
    }

    get(target) {
        return this._typed.get(target) ?? '';
    }

    // `text` was typed into `target` after what get(target) returned.
    add(target, text) {
        const joined = Array.from(this.get(target) + text).slice(-KEPT_CHARS).join('');
        this._typed.delete(target);
        this._typed.set(target, joined);
        while (this._typed.size > KEPT_TARGETS)
            this._typed.delete(this._typed.keys().next().value);
    }

    forget(target) {
        this._typed.delete(target);
    }
}

// The text split into the pieces that are typed as text and the line breaks
// between them, which are sent as the Return key: ['a', '\n', 'b'].
export function splitLines(text) {
    const pieces = [];
    for (const [i, line] of text.split(/\r\n|\n|\r/u).entries()) {
        if (i > 0)
            pieces.push('\n');
        if (line !== '')
            pieces.push(line);
    }
    return pieces;
}
