// SPDX-License-Identifier: GPL-3.0-or-later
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

// [state, detail, icon, style, text, meter, toggle action]
const MIC = 'audio-input-microphone-symbolic';
const states = [
    ['idle', 'Ready', MIC, null, 'Ready', false, 'Start'],
    ['preparing', 'Loading speech model…', 'content-loading-symbolic', null, 'Loading speech model…', false, 'Finish'],
    ['calibrating', 'countdown:full:60', 'content-loading-symbolic', null, 'Measuring this computer… 60 s', false, 'Finish'],
    ['calibrating', 'countdown:quick:5', 'content-loading-symbolic', null, 'Checking this computer… 5 s', false, 'Finish'],
    ['listening', 'Listening…', MIC, 'recording', 'Listening…', true, 'Finish'],
    ['recognizing', 'Recognizing…', MIC, 'recording', 'Recognizing…', true, 'Finish'],
    // The same icon and meter as listening: "no speech" must not make the icon flicker.
    ['no-speech', 'No speech detected', MIC, 'recording', 'No speech detected', true, 'Finish'],
    ['finishing', 'Finishing recognition…', MIC, 'busy', 'Finishing recognition…', false, 'Finish'],
    ['error', 'Microphone unavailable: gone', 'dialog-warning-symbolic', null, 'Microphone unavailable: gone', false, 'Start'],
    ['testing', 'Speak to test your microphone', MIC, 'recording', 'Speak to test your microphone', true, 'Start'],
    // Started on demand: a service that is not running is the normal idle state.
    ['offline', '', MIC, null, 'Ready: starts when you dictate', false, 'Start'],
    ['warp-drive', '', 'dialog-warning-symbolic', null, 'Unknown state “warp-drive”', false, 'Start'],
];
for (const [state, detail, icon, style, text, meter, action] of states) {
    const view = describeState(state, detail);
    expectEqual(`describeState(${state}, ${detail})`, [view.icon, view.style, view.text, view.meter, toggleAction(state)],
        [icon, style, text, meter, action]);
}
if (failures > 0) {
    printerr(`${failures} failure(s)`);
    imports.system.exit(1);
}
print('all cases pass');
