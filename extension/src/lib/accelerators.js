// SPDX-License-Identifier: GPL-3.0-or-later
// Shortcuts as a person reads them: "<Super><Alt>d" is "Super+Alt+D". No shell
// imports; the preferences use GTK's own labels where they can.

import {_} from './i18n.js';

const MODIFIERS = {
    super: 'Super', alt: 'Alt', control: 'Ctrl', ctrl: 'Ctrl', primary: 'Ctrl',
    shift: 'Shift', meta: 'Meta', hyper: 'Hyper',
};

// null for an empty or unreadable accelerator.
export function acceleratorLabel(accelerator) {
    if (typeof accelerator !== 'string')
        return null;
    const parts = [];
    let rest = accelerator.trim();
    for (let m = /^<([A-Za-z]+)>/.exec(rest); m; m = /^<([A-Za-z]+)>/.exec(rest)) {
        const name = MODIFIERS[m[1].toLowerCase()];
        if (!name)
            return null;
        if (!parts.includes(name))
            parts.push(name);
        rest = rest.slice(m[0].length);
    }
    if (rest === '' || rest.includes('<'))
        return null;
    const key = rest.length === 1 ? rest.toUpperCase()
        : {space: _('Space'), Return: _('Enter'), Escape: 'Esc'}[rest] ?? rest;
    return [...parts, key].join('+');
}
