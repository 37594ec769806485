// SPDX-License-Identifier: GPL-3.0-or-later
// The extension's translations. Each entry point hands in its shell generation's
// gettext for the extension's own domain; until then (the unit tests) text is
// shown as written.

let translate = text => text;

export function setTranslator(gettext) {
    translate = gettext ?? (text => text);
}

export function _(text) {
    return translate(text);
}

// "%s of %s" with its pieces in order, for translated templates.
export function format(template, ...values) {
    let i = 0;
    return template.replace(/%s/g, () => String(values[i++] ?? ''));
}

// Marks a string for translation where it is written, to be translated with _()
// where it is shown (lists built before any translator is set).
export function N_(text) {
    return text;
}
