// SPDX-License-Identifier: GPL-3.0-or-later
// What `vocette-models list --json` says about the speech models, made into what
// the menu and the preferences show: which engine will really run, which models can
// be had, and which one to offer. No shell imports: the tool reads the files, this
// only words its answer.

import {_, format} from './i18n.js';

// The recognition models in the order they are offered; the detector is not a choice.
export const RECOGNITION_WORDS = ['tiny', 'base', 'small', 'parakeet'];
// The model offered while the built-in engine runs.
export const OFFERED_WORD = 'base';

// `json` is the tool's standard output; the error names what was wrong with it.
export function parseModelList(json) {
    let parsed;
    try {
        parsed = JSON.parse(json);
    } catch (e) {
        throw new Error(`vocette-models list --json printed no JSON (${e.message})`);
    }
    if (!parsed || !Array.isArray(parsed.models))
        throw new Error('vocette-models list --json printed no "models" list');
    return parsed.models.filter(m => m && RECOGNITION_WORDS.includes(m.word));
}

// The word the service reads for a "model" value: anything unknown means base.
export function effectiveWord(setting) {
    return RECOGNITION_WORDS.includes(setting) ? setting : 'base';
}

export function findModel(models, word) {
    return models.find(m => m.word === word) ?? null;
}

// "Whisper base": the name a person knows the model by.
export function modelName(word) {
    switch (word) {
    case 'tiny': return _('Whisper tiny');
    case 'base': return _('Whisper base');
    case 'small': return _('Whisper small');
    case 'parakeet': return _('Parakeet');
    }
    return word;
}

export function isUsable(model) {
    return model !== null && model.installed === true;
}

// The engine that runs for this model: the built-in one when its file holds the
// built-in engine's settings, whatever the word says.
export function engineName(model) {
    if (model?.engine === 'builtin')
        return _('Built-in English engine (basic accuracy)');
    return modelName(model?.word);
}

// "148 MB"; null when the size is unknown.
export function sizeText(bytes) {
    if (!Number.isFinite(bytes) || bytes <= 0)
        return null;
    if (bytes >= 1e9)
        return format(_('%s GB'), (bytes / 1e9).toFixed(1));
    return format(_('%s MB'), Math.max(1, Math.round(bytes / 1e6)));
}

// One model's line in a list: its name and what is true of it.
export function describeModel(model) {
    const name = modelName(model.word);
    let status;
    if (model.engine === 'builtin' && model.state === 'partial')
        status = format(_('built-in English engine; download paused at %s'), sizeText(model.partial_bytes) ?? '0 MB');
    else if (model.engine === 'builtin')
        status = _('built-in English engine');
    else if (model.installed)
        status = model.location === 'system' ? _('installed for all users') : _('installed');
    else if (model.state === 'partial')
        status = format(_('download paused at %s'), sizeText(model.partial_bytes) ?? '0 MB');
    else if (model.state === 'damaged' || model.state === 'incomplete')
        status = _('damaged: download again');
    else if (!model.downloadable)
        status = _('not available for download');
    else
        status = sizeText(model.download_bytes) ?? _('not installed');
    // A built-in settings file in the model's place can be replaced by the real model.
    const canInstall = model.downloadable === true && (!model.installed || model.engine === 'builtin');
    return {name, status, canInstall};
}

// Whether the engine of `model` takes the "language" value `language`.
export function supportsLanguage(model, language) {
    if (!model)
        return false;
    const languages = model.languages;
    if (languages === 'all')
        return true;
    if (!Array.isArray(languages))
        return true;
    if (language === 'auto' || language === '')
        return true;
    return languages.includes(language);
}

// What the menu says of the model the service will use, and the offer of a better
// one while the built-in engine runs. `setting` is the "model" value.
export function activeModel(models, setting) {
    const word = effectiveWord(setting);
    const model = findModel(models, word);
    const builtIn = model?.engine === 'builtin';
    let label = engineName(model);
    if (model && !isUsable(model))
        label = format(_('%s (not installed)'), modelName(word));
    let offer = null;
    const offered = findModel(models, OFFERED_WORD);
    const needsBetter = builtIn || !isUsable(model);
    if (needsBetter && isUsable(offered) && offered.engine !== 'builtin') {
        offer = {word: OFFERED_WORD, use: true,
            text: format(_('Use %s (installed)'), modelName(OFFERED_WORD))};
    } else if (needsBetter && offered?.downloadable) {
        offer = {word: OFFERED_WORD, use: false,
            text: format(_('Get better accuracy: install %s (%s)'), modelName(OFFERED_WORD),
                sizeText(offered.download_bytes) ?? _('download'))};
    }
    return {word, model, label, builtIn, offer};
}

// "45 %, 2.1 MB/s, 0:36 left" for a progress line of `install --json-progress`.
export function progressText({bytes, total, rate}) {
    const parts = [];
    if (Number.isFinite(total) && total > 0)
        parts.push(`${Math.floor(Math.min(bytes, total) * 100 / total)}%`);
    else
        parts.push(sizeText(bytes) ?? '0 MB');
    if (Number.isFinite(rate) && rate > 0) {
        parts.push(format(_('%s MB/s'), (rate / 1e6).toFixed(1)));
        if (Number.isFinite(total) && total > bytes) {
            const left = Math.round((total - bytes) / rate);
            parts.push(format(_('%s left'), `${Math.floor(left / 60)}:${String(left % 60).padStart(2, '0')}`));
        }
    }
    return parts.join(', ');
}
