// SPDX-License-Identifier: GPL-3.0-or-later
// What the menu makes of `vocette-models list --json`, of the service's failures and
// of shortcuts, under bare gjs.
import {activeModel, describeModel, parseModelList, progressText, supportsLanguage} from '../src/lib/modelCatalogue.js';
import {describeFailure} from '../src/lib/failureView.js';
import {acceleratorLabel} from '../src/lib/accelerators.js';
import {levelHint} from '../src/lib/stateView.js';
import {describePerformance, readPerformanceCache} from '../src/lib/performanceView.js';

let failures = 0;
function expectEqual(what, actual, expected) {
    const a = JSON.stringify(actual), e = JSON.stringify(expected);
    if (a !== e) {
        failures++;
        printerr(`FAIL ${what}: got ${a}, expected ${e}`);
    }
}

function entry(word, fields) {
    return {word, engine: word === 'parakeet' ? 'parakeet' : 'whisper', state: 'not installed', installed: false,
        location: null, size_bytes: 0, partial_bytes: 0, download_bytes: null, downloadable: word !== 'parakeet',
        languages: word === 'parakeet' ? ['auto', 'de', 'en'] : 'all', ...fields};
}
const builtIn = {engine: 'builtin', state: 'built-in', installed: true, location: 'system', languages: ['en']};
// A fresh install: the built-in engine's settings files in the system directory.
const fresh = [
    entry('tiny', builtIn), entry('base', {...builtIn, download_bytes: 147951465}), entry('small', builtIn),
    entry('parakeet'), entry('silero', {engine: 'speech-detection'}),
];
const withBase = fresh.map(m => m.word === 'base'
    ? entry('base', {state: 'installed', installed: true, location: 'user', download_bytes: 147951465}) : m);

expectEqual('the list keeps recognition models only',
    parseModelList(JSON.stringify({models: fresh})).map(m => m.word), ['tiny', 'base', 'small', 'parakeet']);
for (const bad of ['', 'nope', '{"list": []}']) {
    let threw = false;
    try {
        parseModelList(bad);
    } catch {
        threw = true;
    }
    expectEqual(`parseModelList(${JSON.stringify(bad)}) refuses`, threw, true);
}

// [models, "model" setting, label, offer]
const actives = [
    [fresh, 'base', 'Built-in English engine (basic accuracy)', 'Get better accuracy: install Whisper base (148 MB)'],
    [fresh, 'medium', 'Built-in English engine (basic accuracy)', 'Get better accuracy: install Whisper base (148 MB)'],
    [withBase, 'base', 'Whisper base', null],
    [withBase, 'tiny', 'Built-in English engine (basic accuracy)', 'Use Whisper base (installed)'],
    [fresh, 'parakeet', 'Parakeet (not installed)', 'Get better accuracy: install Whisper base (148 MB)'],
];
for (const [models, setting, label, offer] of actives) {
    const active = activeModel(models, setting);
    expectEqual(`activeModel(${setting})`, [active.label, active.offer?.text ?? null], [label, offer]);
}

// [model, name, status, can install]
const lines = [
    [fresh[1], 'Whisper base', 'built-in English engine', true],
    [{...fresh[1], state: 'partial', partial_bytes: 2e6}, 'Whisper base',
        'built-in English engine; download paused at 2 MB', true],
    [withBase[1], 'Whisper base', 'installed', false],
    [entry('small', {download_bytes: 487601967}), 'Whisper small', '488 MB', true],
    [entry('small', {state: 'partial', partial_bytes: 30e6}), 'Whisper small', 'download paused at 30 MB', true],
    [entry('parakeet'), 'Parakeet', 'not available for download', false],
    [entry('tiny', {state: 'damaged'}), 'Whisper tiny', 'damaged: download again', true],
];
for (const [model, name, status, canInstall] of lines)
    expectEqual(`describeModel(${model.word} ${model.state})`, describeModel(model), {name, status, canInstall});

expectEqual('languages', [
    supportsLanguage(fresh[1], 'de'), supportsLanguage(fresh[1], 'en'), supportsLanguage(fresh[1], 'auto'),
    supportsLanguage(withBase[1], 'de'), supportsLanguage(entry('parakeet'), 'zh'),
], [false, true, true, true, false]);

expectEqual('progress', [
    progressText({bytes: 50e6, total: 200e6, rate: 2.5e6}),
    progressText({bytes: 3e6, total: null, rate: 0}),
], ['25%, 2.5 MB/s, 1:00 left', '3 MB']);

// [message, context, title, action]
const failuresSeen = [
    ['The recognition worker could not be started', {models: fresh, model: 'base', language: 'de'},
        'The built-in engine cannot dictate German', {kind: 'install', word: 'base', label: 'Install Whisper base'}],
    ['pocketsphinx recognises English only, not "de".', {models: withBase, model: 'tiny', language: 'de'},
        'The built-in engine cannot dictate German', {kind: 'use', word: 'base', label: 'Use Whisper base'}],
    ['The selected speech model is not installed', {models: fresh, model: 'small', language: 'en'},
        'Whisper small is not installed', {kind: 'install', word: 'small', label: 'Install Whisper small'}],
    ['The selected speech model is not installed', {models: fresh, model: 'parakeet', language: 'en'},
        'Parakeet is not installed', {kind: 'preferences', label: 'Open Preferences'}],
    ['Parakeet supports 25 European languages. Choose a supported language or a Whisper model.',
        {models: withBase, model: 'parakeet', language: 'zh'}, 'Parakeet cannot dictate Chinese',
        {kind: 'use', word: 'base', label: 'Use Whisper base'}],
    ['anything', {serviceMissing: true}, 'Vocette is not installed or could not start', null],
    ['The recognition worker could not be started', {models: withBase, model: 'base', language: 'de'},
        'Speech recognition could not start', null],
    ['Microphone unavailable: no such node', {models: withBase}, 'The microphone is not available',
        {kind: 'preferences', label: 'Choose a Microphone'}],
    ['Speech recognition timed out', {models: null}, 'Dictation failed', null],
];
for (const [message, context, title, action] of failuresSeen) {
    const seen = describeFailure(message, context);
    expectEqual(`describeFailure(${message}, ${JSON.stringify(context.model)}/${context.language})`,
        [seen.title, seen.action], [title, action]);
}

for (const [accel, label] of [['<Super><Alt>d', 'Super+Alt+D'], ['<Control><Shift>space', 'Ctrl+Shift+Space'],
    ['<Primary>Escape', 'Ctrl+Esc'], ['', null], ['<Bogus>x', null], ['<Super>', null], ['F9', 'F9']])
    expectEqual(`acceleratorLabel(${accel})`, acceleratorLabel(accel), label);

expectEqual('level hints', [0, 0.05, 0.5, 0.99].map(levelHint),
    ['too quiet: speak up or move closer', 'too quiet: speak up or move closer', 'good', 'too loud: move back a little']);

// The service's cache: the choice, and the median warm speed of the chosen setup only.
const warm = (backend, threads, audio, inference) =>
    ({phase: 'warm', status: 'success', backend, threads, audio_ms: audio, inference_ms: inference});
const cache = JSON.stringify({fingerprint: 'x', policy: 6, selected: {backend: 'cpu', threads: 4}, measurements: [
    {phase: 'cold', status: 'success', backend: 'cpu', threads: 4, audio_ms: 1000, inference_ms: 900},
    warm('cpu', 4, 1000, 100), warm('cpu', 4, 1000, 50), warm('cpu', 4, 1000, 200), warm('gpu', 4, 1000, 1),
]});
expectEqual('the cached choice', describePerformance(readPerformanceCache(cache)),
    [['Back end', 'Processor (CPU)'], ['Threads', '4'], ['Measured speed', '10× faster than real time']]);
for (const bad of [null, '', '{"selected":{"backend":"auto","threads":4}}', '{"selected":{"backend":"cpu","threads":0}}'])
    expectEqual(`an unusable cache ${bad}`, readPerformanceCache(bad), null);
expectEqual('nothing measured', describePerformance(null)[0][0], 'Automatic choice');

if (failures > 0) {
    printerr(`${failures} failure(s)`);
    imports.system.exit(1);
}
print('all cases pass');
