// SPDX-License-Identifier: GPL-3.0-or-later
// What the indicator shows for each state of the service: icon, its style, menu
// text, whether the level meter runs, and which actions make sense. No shell imports.

import {N_, _, format} from './i18n.js';

const MICROPHONE = 'audio-input-microphone-symbolic';
// While the microphone is open the icon takes the shell's own recording style, so
// listening is never mistaken for idle.
const ICONS = {
    offline: [MICROPHONE, null],
    idle: [MICROPHONE, null],
    preparing: ['content-loading-symbolic', null],
    calibrating: ['content-loading-symbolic', null],
    listening: [MICROPHONE, 'recording'],
    recognizing: [MICROPHONE, 'recording'],
    // The same as listening: the microphone is still open, and a changing icon
    // every few seconds would only flicker.
    'no-speech': [MICROPHONE, 'recording'],
    finishing: [MICROPHONE, 'busy'],
    error: ['dialog-warning-symbolic', null],
    testing: [MICROPHONE, 'recording'],
};

// States in which a dictation runs, so that the toggle finishes it.
const DICTATING = new Set(['preparing', 'calibrating', 'listening', 'recognizing', 'no-speech', 'finishing']);

// The service's detail for "calibrating" is "countdown:full:60": shown in words.
function describeCountdown(detail) {
    const match = /^countdown:(full|quick):(\d+)$/.exec(detail);
    if (!match)
        return detail;
    const kind = match[1] === 'full' ? _('Measuring this computer\u2026 %s s') : _('Checking this computer\u2026 %s s');
    return format(kind, match[2]);
}

const STATE_WORDS = {
    idle: N_('Ready'),
    listening: N_('Listening\u2026'),
    recognizing: N_('Listening\u2026'),
    'no-speech': N_('Listening\u2026'),
    finishing: N_('Finishing\u2026'),
    testing: N_('Testing the microphone\u2026'),
};

// `state` is the service's state name, or 'offline' while the service is not on
// the bus; `detail` its detail text as the service words it.
export function describeState(state, detail) {
    const known = state in ICONS;
    let text = detail;
    if (state === 'calibrating')
        text = describeCountdown(detail);
    else if (state === 'offline')
        // Started on demand: not running is the normal idle state.
        text = _('Ready: starts when you dictate');
    else if (!text)
        text = known ? _(STATE_WORDS[state] ?? state) : format(_('Unknown state \u201c%s\u201d'), state);
    const [icon, style] = known ? ICONS[state] : ICONS.error;
    return {
        icon,
        style,
        text,
        meter: state === 'listening' || state === 'recognizing' || state === 'no-speech' || state === 'testing',
        dictating: DICTATING.has(state),
        testing: state === 'testing',
        error: state === 'error',
    };
}

// What the Start/Finish shortcut asks of the service in this state.
export function toggleAction(state) {
    return DICTATING.has(state) ? 'Finish' : 'Start';
}

// The test's hint follows the loudest recent level, decaying with each new one.
export const PEAK_DECAY = 0.97;

// The microphone test's verdict on the loudest level (0..1) of the last moments.
export function levelHint(peak) {
    if (!Number.isFinite(peak) || peak < 0.08)
        return _('too quiet: speak up or move closer');
    if (peak > 0.95)
        return _('too loud: move back a little');
    return _('good');
}
