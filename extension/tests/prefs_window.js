// SPDX-License-Identifier: GPL-3.0-or-later
// The preferences window on a real display (the headless shell's), built from the
// service's schema: its pages, no internal key shown as a setting, the language
// choice, the microphone by its name and its live meter (the service's microphone
// test, ended when the page is left or the window closes), the accelerator editor,
// the cached performance choice and "measure again". With a directory it also
// photographs each page there, through the shell's screenshot interface.
//   gjs -m prefs_window.js PREFS_PAGES_JS [SCREENSHOT_DIR]
// GSETTINGS_SCHEMA_DIR must hold both schemas; the performance cache, when the
// test wrote one, says cpu with 4 threads. VOCETTE_PREFS_SPEECH names a sound that
// is played into the headless microphone while the meter runs.
import Adw from 'gi://Adw';
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import Gst from 'gi://Gst?version=1.0';
import Gtk from 'gi://Gtk?version=4.0';
import System from 'system';

const {fillPreferences} = await import(GLib.filename_to_uri(ARGV[0], null));
const {LANGUAGES} = await import(GLib.filename_to_uri(
    GLib.build_filenamev([GLib.path_get_dirname(ARGV[0]), 'serviceChoices.js']), null));
const screenshots = ARGV[1] ?? null;

const trace = GLib.getenv('VOCETTE_PREFS_TRACE');
function step(what) {
    if (!trace)
        return;
    const f = Gio.File.new_for_path(trace);
    const out = f.append_to(Gio.FileCreateFlags.NONE, null);
    out.write_all(new TextEncoder().encode(`${GLib.get_monotonic_time() / 1000 | 0} ${what}\n`), null);
    out.close(null);
}

Adw.init();
const extension = new Gio.Settings({schema_id: 'org.gnome.shell.extensions.vocette'});
const service = new Gio.Settings({schema_id: 'com.brenvik.vocette'});
step('start');
const window = new Adw.PreferencesWindow({default_width: 760, default_height: 640});
fillPreferences(window, {Adw, Gio, GLib, Gst, Gtk}, extension);
step('filled');
window.present();
step('presented');

function widgets(widget, type, out = []) {
    if (widget instanceof type)
        out.push(widget);
    for (let c = widget.get_first_child(); c; c = c.get_next_sibling())
        widgets(c, type, out);
    return out;
}

function pause(ms) {
    return new Promise(resolve => GLib.timeout_add(GLib.PRIORITY_DEFAULT, ms, () => {
        resolve();
        return GLib.SOURCE_REMOVE;
    }));
}

let failures = 0;
function check(what, ok) {
    if (!ok) {
        failures++;
        printerr(`FAIL ${what}`);
    }
}

async function shoot(page) {
    step(`shoot ${page}`);
    window.visible_page_name = page;
    await pause(600);
    if (!screenshots)
        return;
    const path = GLib.build_filenamev([screenshots, `preferences-${page}.png`]);
    try {
        Gio.DBus.session.call_sync('org.gnome.Shell.Screenshot', '/org/gnome/Shell/Screenshot',
            'org.gnome.Shell.Screenshot', 'Screenshot', new GLib.Variant('(bbs)', [false, false, path]),
            null, Gio.DBusCallFlags.NONE, 10000, null);
    } catch (e) {
        check(`screenshot of ${page}: ${e.message}`, false);
    }
}

// The service's state, asked as another program would.
function serviceState() {
    try {
        return Gio.DBus.session.call_sync('com.brenvik.Vocette', '/com/brenvik/Vocette', 'com.brenvik.Vocette',
            'GetState', null, new GLib.VariantType('(ss)'), Gio.DBusCallFlags.NONE, 10000, null).deepUnpack()[0];
    } catch (e) {
        return e.message;
    }
}

async function waitForState(state, ms = 15000) {
    let now = serviceState();
    for (let waited = 0; now !== state && waited < ms; waited += 100) {
        // eslint-disable-next-line no-await-in-loop
        await pause(100);
        now = serviceState();
    }
    return now;
}

function levelRow() {
    const row = widgets(page('microphone'), Adw.ActionRow).find(r => r.title === 'Level');
    return {row, meter: widgets(row, Gtk.LevelBar)[0], button: widgets(row, Gtk.Button)[0]};
}

function page(name) {
    return widgets(window, Adw.PreferencesPage).find(p => p.name === name);
}

async function main() {
    for (const name of ['models', 'dictation', 'microphone', 'shortcuts', 'performance'])
        check(`the ${name} page`, page(name) !== undefined);
    const titles = widgets(window, Adw.PreferencesRow).map(r => r.title);
    for (const internal of ['Performance tuning generation', 'Live transcription (old switch)',
        'Measure this computer again at the next dictation', 'Speech model'])
        check(`no row for the internal key "${internal}"`, !titles.includes(internal));

    // Models: the tool's list, read in the background.
    await pause(1500);
    const models = widgets(page('models'), Adw.ActionRow).map(r => `${r.title}: ${r.subtitle}`);
    check(`the models page lists Whisper base (${models})`, models.some(t => t.startsWith('Whisper base: ')));
    print(`models: ${JSON.stringify(models)}`);
    await shoot('models');

    const language = widgets(page('dictation'), Adw.ComboRow).find(r => r.title === 'Language');
    language.selected = LANGUAGES.findIndex(([code]) => code === 'de');
    check('choosing German sets the service language', service.get_string('language') === 'de');
    await shoot('dictation');

    // The microphone by its name, the system default first.
    const input = widgets(page('microphone'), Adw.ComboRow).find(r => r.title === 'Input device');
    const names = [];
    for (let i = 0; i < input.model.get_n_items(); i++)
        names.push(input.model.get_string(i));
    print(`microphones: ${JSON.stringify(names)}`);
    check(`the default comes first (${names})`, names[0] === 'System default');
    const mic = names.indexOf('Test microphone');
    check(`the headless microphone is listed by name (${names})`, mic > 0);
    if (mic > 0) {
        input.selected = mic;
        check('choosing it sets the microphone key', service.get_string('microphone') === 'test_mic');
    }

    // The live meter: the service's test, the level of a sound played into the microphone.
    window.visible_page_name = 'microphone';
    const {row: level, meter, button: test} = levelRow();
    check('the page has a level meter', meter !== undefined && test?.label === 'Test');
    test.emit('clicked');
    check(`the meter starts the microphone test (${serviceState()})`, await waitForState('testing') === 'testing');
    await pause(200);
    check(`the button stops it (${test.label})`, test.label === 'Stop');
    const speech = GLib.getenv('VOCETTE_PREFS_SPEECH');
    const player = speech ? Gio.Subprocess.new(['pw-play', '--target', 'test_mic_in', speech],
        Gio.SubprocessFlags.NONE) : null;
    let loudest = 0;
    const heard = () => ['good', 'too loud: move back a little'].includes(level.subtitle);
    for (let waited = 0; waited < 6000 && !heard(); waited += 50) {
        // eslint-disable-next-line no-await-in-loop
        await pause(50);
        loudest = Math.max(loudest, meter.value);
    }
    print(`meter: loudest ${loudest.toFixed(3)}, "${level.subtitle}"`);
    check(`the meter follows the sound (loudest ${loudest})`, loudest >= 0.05);
    check(`a verdict on the level ("${level.subtitle}")`, heard());
    await shoot('microphone');
    player?.force_exit();
    // Another device while the page's test runs: the test moves to it.
    const states = [];
    const watch = Gio.DBus.session.signal_subscribe(null, 'com.brenvik.Vocette', 'StateChanged',
        '/com/brenvik/Vocette', null, Gio.DBusSignalFlags.NONE, (...args) => states.push(args[5].deepUnpack()[0]));
    input.selected = 0;
    for (let waited = 0; waited < 10000 && states.at(-1) !== 'testing'; waited += 100)
        // eslint-disable-next-line no-await-in-loop
        await pause(100);
    Gio.DBus.session.signal_unsubscribe(watch);
    check(`choosing another device restarts the test (${states})`,
        states[0] === 'idle' && states.at(-1) === 'testing' && service.get_string('microphone') === '');
    // Leaving the page ends the page's test.
    window.visible_page_name = 'dictation';
    check(`leaving the page ends the test (${serviceState()})`, await waitForState('idle') === 'idle');

    // The accelerator editor: a press in its window becomes the shortcut.
    const row = widgets(page('shortcuts'), Adw.ActionRow).find(r => r.title === 'Start or finish dictation');
    const label = widgets(row, Gtk.ShortcutLabel)[0];
    check(`the shortcut is shown as keys (${label?.accelerator})`, label?.accelerator === '<Super><Alt>d');
    await shoot('shortcuts');
    row.emit('activated');
    await pause(300);
    const dialog = Gtk.Window.list_toplevels().find(w => w.title === 'Start or finish dictation');
    step(`toplevels ${Gtk.Window.list_toplevels().map(w => `${w.constructor.name}:${w.title}:${w.modal}`)}`);
    check('the editor opens', dialog !== undefined);
    if (dialog) {
        // The window's own key controllers come first; the editor's takes the press.
        const controllers = dialog.observe_controllers();
        const [, key, mods] = Gtk.accelerator_parse('<Control><Super>F9');
        let handled = false;
        for (let i = 0; i < controllers.get_n_items() && !handled; i++) {
            if (controllers.get_item(i) instanceof Gtk.EventControllerKey)
                handled = controllers.get_item(i).emit('key-pressed', key, 0, mods);
        }
        check(`a press is stored (${extension.get_strv('toggle-dictation')})`,
            extension.get_strv('toggle-dictation')[0] === '<Super><Control>F9' ||
            extension.get_strv('toggle-dictation')[0] === '<Control><Super>F9');
    }
    extension.reset('toggle-dictation');

    // Performance: the cached choice, and "measure again" as the service reads it.
    const values = widgets(page('performance'), Adw.ActionRow).map(r =>
        `${r.title}=${widgets(r, Gtk.Label).map(l => l.label).filter(t => t !== r.title).join('')}`);
    print(`performance: ${JSON.stringify(values)}`);
    check(`the cached back end (${values})`, values.includes('Back end=Processor (CPU)'));
    check(`the cached threads (${values})`, values.includes('Threads=4'));
    check(`the measured speed (${values})`, values.includes('Measured speed=20× faster than real time'));
    await shoot('performance');
    const generation = service.get_uint('tuning-generation');
    const again = widgets(page('performance'), Gtk.Button).find(b => b.label === 'Measure Again');
    again.emit('clicked');
    check('measure again asks for a full tuning', service.get_boolean('full-tuning-pending') &&
        service.get_uint('tuning-generation') === generation + 1);
    service.reset('full-tuning-pending');
    service.reset('tuning-generation');

    // Closing the window ends a test started on the microphone page.
    window.visible_page_name = 'microphone';
    await pause(200);
    levelRow().button.emit('clicked');
    check(`the test runs again (${serviceState()})`, await waitForState('testing') === 'testing');
    window.close();
    check(`closing the window ends the test (${serviceState()})`, await waitForState('idle') === 'idle');
}

try {
    await main();
} catch (e) {
    check(`${e}\n${e.stack}`, false);
}
Gio.Settings.sync();
if (window.visible)
    window.destroy();
if (failures > 0)
    System.exit(1);
print('preferences ok');
