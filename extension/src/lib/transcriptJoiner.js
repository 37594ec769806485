// How consecutive final transcripts join into typed text: one space between
// sentences, none before punctuation, none after a line break or at the start.
// No shell imports: runs under bare gjs in the unit test.

// Punctuation that attaches to the text before it.
const CLOSING = /^[.,;:!?%)\]}»”’…。，、；：！？）」』】〉》]/u;
// Scripts written without spaces between sentences.
const UNSPACED = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}。，、；：！？）」』】〉》（「『【〈《]/u;
const OPENING = /[(\[{«“‘（「『【〈《]$/u;

// What to type for `text` after `previous` (the text typed just before in this
// dictation, or '' at its start): the text with the separator it needs.
export function joinText(previous, text) {
    if (text === '' || previous === '')
        return text;
    const last = Array.from(previous).pop();
    const first = Array.from(text)[0];
    if (/\s/u.test(last) || /\s/u.test(first))
        return text;
    if (CLOSING.test(first) || OPENING.test(last))
        return text;
    if (UNSPACED.test(last) || UNSPACED.test(first))
        return text;
    return ` ${text}`;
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
