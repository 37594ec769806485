// SPDX-License-Identifier: GPL-3.0-or-later
// What a failure of the dictation service means to the user and the one action
// that helps: the service's words (which stay as they are) turned into a notice
// with a way out. No shell imports.

import * as Choices from './serviceChoices.js';
import {activeModel, modelName, supportsLanguage, OFFERED_WORD, findModel, isUsable} from './modelCatalogue.js';
import {_, format} from './i18n.js';

const NOT_INSTALLED = 'The selected speech model is not installed';
const WORKER_NOT_STARTED = 'The recognition worker could not be started';
const PARAKEET_LANGUAGE = 'Parakeet supports 25 European languages.';
const MICROPHONE = 'Microphone unavailable: ';

function languageName(code) {
    return _(Choices.choiceLabel(Choices.LANGUAGES, code));
}

// The way to a model that can dictate `language`: install (or use) the offered one.
function betterModelAction(models) {
    const offered = findModel(models, OFFERED_WORD);
    if (isUsable(offered) && offered.engine !== 'builtin')
        return {kind: 'use', word: OFFERED_WORD, label: format(_('Use %s'), modelName(OFFERED_WORD))};
    if (offered?.downloadable)
        return {kind: 'install', word: OFFERED_WORD, label: format(_('Install %s'), modelName(OFFERED_WORD))};
    return {kind: 'preferences', label: _('Open Preferences')};
}

// `message`: the service's text; `context`: {models, model, language} as the menu
// knows them (models may be null when the tool could not list them),
// `serviceMissing`: the bus could not start the service at all.
// Returns {title, body, action} with action null or {kind, word?, label}.
export function describeFailure(message, {models = null, model = 'base', language = 'auto', serviceMissing = false} = {}) {
    if (serviceMissing) {
        return {
            title: _('Vocette is not installed or could not start'),
            body: _('If it is missing, install the vocette package and log in again.'),
            action: null,
        };
    }
    const text = String(message ?? '');
    const active = models ? activeModel(models, model) : null;
    if (active?.builtIn && !supportsLanguage(active.model, language)) {
        return {
            title: format(_('The built-in engine cannot dictate %s'), languageName(language)),
            body: format(_('It knows English only. %s knows %s.'),
                modelName(OFFERED_WORD), languageName(language)),
            action: betterModelAction(models),
        };
    }
    if (text.startsWith(PARAKEET_LANGUAGE)) {
        return {
            title: format(_('Parakeet cannot dictate %s'), languageName(language)),
            body: _('Choose a Whisper model or another language.'),
            action: betterModelAction(models ?? []),
        };
    }
    if (text === NOT_INSTALLED) {
        const word = active?.word ?? model;
        const entry = models ? findModel(models, word) : null;
        return {
            title: format(_('%s is not installed'), modelName(word)),
            body: _('Install it to dictate with it, or choose another model.'),
            action: entry?.downloadable
                ? {kind: 'install', word, label: format(_('Install %s'), modelName(word))}
                : {kind: 'preferences', label: _('Open Preferences')},
        };
    }
    if (text === WORKER_NOT_STARTED) {
        return {
            title: _('Speech recognition could not start'),
            body: _('Reinstalling Vocette may help.'),
            action: null,
        };
    }
    if (text.startsWith(MICROPHONE)) {
        return {
            title: _('The microphone is not available'),
            body: text.slice(MICROPHONE.length),
            action: {kind: 'preferences', label: _('Choose a Microphone')},
        };
    }
    return {title: _('Dictation failed'), body: text, action: null};
}
