// SPDX-License-Identifier: GPL-3.0-or-later
// The values the service's settings accept, for the menu and the preferences.
// The service's schema declares plain strings, so the choices live here.

import {N_} from './i18n.js';

export const SERVICE_SCHEMA = 'com.brenvik.vocette';

export const LANGUAGES = [
    ['auto', N_('Detect automatically')],
    ['en', N_('English')],
    ['de', N_('German')],
    ['fr', N_('French')],
    ['es', N_('Spanish')],
    ['it', N_('Italian')],
    ['pt', N_('Portuguese')],
    ['nl', N_('Dutch')],
    ['pl', N_('Polish')],
    ['sv', N_('Swedish')],
    ['nb', N_('Norwegian')],
    ['ru', N_('Russian')],
    ['uk', N_('Ukrainian')],
    ['zh', N_('Chinese')],
    ['ja', N_('Japanese')],
    ['ko', N_('Korean')],
];

// How the preferences edit the service's keys a person sets. The keys the service
// keeps for itself ("tuning-generation", "full-tuning-pending", the old
// "live-transcription" switch) are not shown; "model" and "microphone" have pages
// of their own.
export const DICTATION_KEYS = [
    {key: 'language', title: N_('Language'), choices: LANGUAGES, free: true},
    {key: 'live-transcription-mode', title: N_('Live transcription'),
        choices: [['auto', N_('When fast enough')], ['on', N_('On')], ['off', N_('Off')]]},
    {key: 'speculative-recognition', title: N_('Recognise during pauses (text sooner, some extra work)')},
    {key: 'automatic-punctuation', title: N_('Automatic punctuation')},
    {key: 'voice-commands', title: N_('Voice commands (\u201cnew line\u201d, \u201cstop dictation\u201d\u2026)')},
    {key: 'audio-cues', title: N_('Sound when listening starts and ends')},
];

export const PERFORMANCE_KEYS = [
    {key: 'recognition-backend', title: N_('Recognition back end'),
        choices: [['auto', N_('Choose by measuring')], ['cpu', N_('Processor (CPU)')], ['gpu', N_('Graphics card (GPU)')]]},
    {key: 'recognition-threads', title: N_('Recognition threads (0: automatic)'), min: 0, max: 256},
];

// The label of `value` among `choices`, or the value itself.
export function choiceLabel(choices, value) {
    const found = choices.find(([v]) => v === value);
    return found ? found[1] : value;
}
