// What the indicator shows for each state of the service: icon, menu text,
// whether the level meter runs, and which actions make sense. No shell imports.

const ICONS = {
    offline: 'microphone-disabled-symbolic',
    idle: 'audio-input-microphone-symbolic',
    preparing: 'content-loading-symbolic',
    calibrating: 'content-loading-symbolic',
    listening: 'microphone-sensitivity-high-symbolic',
    recognizing: 'microphone-sensitivity-medium-symbolic',
    finishing: 'microphone-sensitivity-low-symbolic',
    'no-speech': 'microphone-sensitivity-muted-symbolic',
    error: 'dialog-warning-symbolic',
    testing: 'audio-volume-high-symbolic',
};

// States in which a dictation runs, so that the toggle finishes it.
const DICTATING = new Set(['preparing', 'calibrating', 'listening', 'recognizing', 'no-speech', 'finishing']);

// The service's detail for "calibrating" is "countdown:full:60": shown in words.
function describeCountdown(detail) {
    const match = /^countdown:(full|quick):(\d+)$/.exec(detail);
    if (!match)
        return detail;
    const kind = match[1] === 'full' ? 'Measuring this computer' : 'Checking this computer';
    return `${kind}\u2026 ${match[2]} s`;
}

// `state` is the service's state name, or 'offline' while the service is not on
// the bus; `detail` its detail text as the service words it.
export function describeState(state, detail) {
    const known = state in ICONS;
    let text = detail;
    if (state === 'calibrating')
        text = describeCountdown(detail);
    else if (state === 'offline')
        text = 'Dictation service not running';
    else if (!text)
        text = known ? state : `Unknown state \u201c${state}\u201d`;
    return {
        icon: known ? ICONS[state] : ICONS.error,
        text,
        meter: state === 'listening' || state === 'testing',
        dictating: DICTATING.has(state),
        testing: state === 'testing',
        error: state === 'error',
    };
}

// What the Start/Finish shortcut asks of the service in this state.
export function toggleAction(state) {
    return DICTATING.has(state) ? 'Finish' : 'Start';
}
