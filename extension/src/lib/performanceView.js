// SPDX-License-Identifier: GPL-3.0-or-later
// The service's automatic performance choice as a person reads it, from the
// performance cache the service keeps (<user cache dir>/brenvik-whisper/
// performance.json). No shell imports; the file is read by the caller.

import {_, format} from './i18n.js';

export const CACHE_PATH = ['brenvik-whisper', 'performance.json'];

// `text`: the cache file's content, or null when there is none. Returns null when
// nothing usable is cached, else {backend, threads, speed} with `speed` how many
// times faster than real time the chosen setup recognised (null when not measured).
export function readPerformanceCache(text) {
    if (typeof text !== 'string')
        return null;
    let cache;
    try {
        cache = JSON.parse(text);
    } catch {
        return null;
    }
    const selected = cache?.selected;
    if (!selected || !['cpu', 'gpu'].includes(selected.backend) || !Number.isInteger(selected.threads) ||
        selected.threads < 1 || selected.threads > 256)
        return null;
    const speeds = (Array.isArray(cache.measurements) ? cache.measurements : [])
        .filter(m => m && m.phase === 'warm' && m.status === 'success' && m.backend === selected.backend &&
            m.threads === selected.threads && m.audio_ms > 0 && m.inference_ms > 0)
        .map(m => m.audio_ms / m.inference_ms)
        .sort((a, b) => a - b);
    const speed = speeds.length ? speeds[Math.floor(speeds.length / 2)] : null;
    return {backend: selected.backend, threads: selected.threads, speed};
}

// The rows of the performance page: [title, value].
export function describePerformance(choice) {
    if (!choice)
        return [[_('Automatic choice'), _('Not measured yet: the next dictation measures this computer')]];
    return [
        [_('Back end'), choice.backend === 'gpu' ? _('Graphics card (GPU)') : _('Processor (CPU)')],
        [_('Threads'), String(choice.threads)],
        [_('Measured speed'), choice.speed === null ? _('not measured')
            : format(_('%s\u00d7 faster than real time'), choice.speed >= 10 ? Math.round(choice.speed) : choice.speed.toFixed(1))],
    ];
}
