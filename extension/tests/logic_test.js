// The extension's pure logic under bare gjs: how finals join into typed text and
// what the indicator shows for each state of the service.
import {joinText, splitLines} from '../src/lib/transcriptJoiner.js';
import {describeState, toggleAction} from '../src/lib/stateView.js';

let failures = 0;
function expectEqual(what, actual, expected) {
    const a = JSON.stringify(actual), e = JSON.stringify(expected);
    if (a !== e) {
        failures++;
        printerr(`FAIL ${what}: got ${a}, expected ${e}`);
    }
}

// [typed before, next final, what is typed for it]
const joins = [
    ['', 'Hello there.', 'Hello there.'],
    ['Hello there.', 'How are you?', ' How are you?'],
    ['Hello there', ',', ','],
    ['Hello there', '.', '.'],
    ['Hello there', '?', '?'],
    ['Hello there', '…', '…'],
    ['Wait', ')', ')'],
    ['line one\n', 'line two', 'line two'],
    ['line one', '\n', '\n'],
    ['text\t', 'more', 'more'],
    ['(', 'aside', 'aside'],
    ['你好。', '我很好。', '我很好。'],
    ['你好', '，', '，'],
    ['Ça va?', 'Très bien 😀', ' Très bien 😀'],
    ['😀', 'next', ' next'],
    ['anything', '', ''],
    // Every pair of scripts: CJK is written together, everything else is spaced,
    // and CJK next to other text takes a space as a person types it.
    ['Grüße aus Köln, 你好', 'Second sentence.', ' Second sentence.'],
    ['Hello.', '你好', ' 你好'],
    ['你好', '世界', '世界'],
    ['こんにちは。', 'カタカナ', 'カタカナ'],
    ['ラーメン', '食べた', '食べた'],
    ['東京', 'Tokyo', ' Tokyo'],
    ['안녕하세요.', '반갑습니다.', ' 반갑습니다.'],
    ['안녕', '你好', ' 你好'],
    ['Привет.', 'Hello.', ' Hello.'],
    ['Hello', 'Привет', ' Привет'],
    ['مرحبا.', 'Hello', ' Hello'],
    ['Room 12', '34', ' 34'],
    ['你好', '2027年', ' 2027年'],
    ['你好', '😀', '😀'],
    ['😀', '你好', '你好'],
    // Full-width punctuation carries its own spacing.
    ['你好。', 'Second sentence.', 'Second sentence.'],
    ['He said', '「你好」', '「你好」'],
    ['「', 'Hello', 'Hello'],
    ['Hello', '。', '。'],
];
for (const [before, text, typed] of joins)
    expectEqual(`joinText(${JSON.stringify(before)}, ${JSON.stringify(text)})`, joinText(before, text), typed);

// [text, pieces typed and Return keys between them]
const splits = [
    ['one line', ['one line']],
    ['\n', ['\n']],
    ['\n\n', ['\n', '\n']],
    ['first\nsecond', ['first', '\n', 'second']],
    [' end\n', [' end', '\n']],
    ['a\r\nb', ['a', '\n', 'b']],
    ['', []],
];
for (const [text, pieces] of splits)
    expectEqual(`splitLines(${JSON.stringify(text)})`, splitLines(text), pieces);

// [state, detail, icon, text, meter, toggle action]
const states = [
    ['idle', 'Ready', 'audio-input-microphone-symbolic', 'Ready', false, 'Start'],
    ['preparing', 'Loading speech model…', 'content-loading-symbolic', 'Loading speech model…', false, 'Finish'],
    ['calibrating', 'countdown:full:60', 'content-loading-symbolic', 'Measuring this computer… 60 s', false, 'Finish'],
    ['calibrating', 'countdown:quick:5', 'content-loading-symbolic', 'Checking this computer… 5 s', false, 'Finish'],
    ['listening', 'Listening…', 'microphone-sensitivity-high-symbolic', 'Listening…', true, 'Finish'],
    ['recognizing', 'Recognizing…', 'microphone-sensitivity-medium-symbolic', 'Recognizing…', false, 'Finish'],
    ['no-speech', 'No speech detected', 'microphone-sensitivity-muted-symbolic', 'No speech detected', false, 'Finish'],
    ['finishing', 'Finishing recognition…', 'microphone-sensitivity-low-symbolic', 'Finishing recognition…', false, 'Finish'],
    ['error', 'Microphone unavailable: gone', 'dialog-warning-symbolic', 'Microphone unavailable: gone', false, 'Start'],
    ['testing', 'Speak to test your microphone', 'audio-volume-high-symbolic', 'Speak to test your microphone', true, 'Start'],
    ['offline', '', 'microphone-disabled-symbolic', 'Dictation service not running', false, 'Start'],
    ['warp-drive', '', 'dialog-warning-symbolic', 'Unknown state “warp-drive”', false, 'Start'],
];
for (const [state, detail, icon, text, meter, action] of states) {
    const view = describeState(state, detail);
    expectEqual(`describeState(${state}, ${detail})`, [view.icon, view.text, view.meter, toggleAction(state)],
        [icon, text, meter, action]);
}

if (failures > 0) {
    printerr(`${failures} failure(s)`);
    imports.system.exit(1);
}
print('all cases pass');
