// The values the service's settings accept, for the menu and the preferences.
// The service's schema declares plain strings, so the choices live here.

export const SERVICE_SCHEMA = 'com.brenvik.vocette';

export const MODELS = [
    ['tiny', 'Whisper tiny'],
    ['base', 'Whisper base'],
    ['small', 'Whisper small'],
    ['parakeet', 'Parakeet'],
];

export const LANGUAGES = [
    ['auto', 'Detect automatically'],
    ['en', 'English'],
    ['de', 'German'],
    ['fr', 'French'],
    ['es', 'Spanish'],
    ['it', 'Italian'],
    ['pt', 'Portuguese'],
    ['nl', 'Dutch'],
    ['pl', 'Polish'],
    ['sv', 'Swedish'],
    ['nb', 'Norwegian'],
    ['ru', 'Russian'],
    ['uk', 'Ukrainian'],
    ['zh', 'Chinese'],
    ['ja', 'Japanese'],
    ['ko', 'Korean'],
];

// Per key of the service's schema: how the preferences edit it.
export const SERVICE_KEYS = [
    {key: 'model', title: 'Speech model', choices: MODELS},
    {key: 'language', title: 'Language', choices: LANGUAGES, free: true},
    {key: 'live-transcription-mode', title: 'Live transcription',
        choices: [['auto', 'When fast enough'], ['on', 'On'], ['off', 'Off']]},
    {key: 'speculative-recognition', title: 'Recognise during the pause (text sooner, some extra work)'},
    {key: 'automatic-punctuation', title: 'Automatic punctuation'},
    {key: 'voice-commands', title: 'Voice commands (\u201cnew line\u201d, \u201cstop dictation\u201d\u2026)'},
    {key: 'audio-cues', title: 'Sound when listening starts and ends'},
    {key: 'microphone', title: 'Microphone (PipeWire node, empty for the default)', free: true},
    {key: 'noise-reduction', title: 'Noise reduction'},
    {key: 'recognition-backend', title: 'Recognition back end',
        choices: [['auto', 'Choose by measuring'], ['cpu', 'CPU'], ['gpu', 'GPU']]},
    {key: 'recognition-threads', title: 'Recognition threads (0: automatic)', min: 0, max: 256},
    {key: 'tuning-generation', title: 'Performance tuning generation', min: 0, max: 4294967295},
    {key: 'full-tuning-pending', title: 'Measure this computer again at the next dictation'},
    {key: 'live-transcription', title: 'Live transcription (old switch)'},
];

// The label of `value` among `choices`, or the value itself.
export function choiceLabel(choices, value) {
    const found = choices.find(([v]) => v === value);
    return found ? found[1] : value;
}
