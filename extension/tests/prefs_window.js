// The preferences window on a real display (the headless shell's): it is built
// from the service's schema, shows a row for every service key and both
// shortcuts, and a choice made in it reaches the service's settings.
//   gjs -m prefs_window.js PREFS_PAGES_JS
// GSETTINGS_SCHEMA_DIR must hold both schemas.
import Adw from 'gi://Adw';
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import Gtk from 'gi://Gtk?version=4.0';
import System from 'system';

const {fillPreferences} = await import(GLib.filename_to_uri(ARGV[0], null));
const {SERVICE_KEYS, LANGUAGES} = await import(GLib.filename_to_uri(
    GLib.build_filenamev([GLib.path_get_dirname(ARGV[0]), 'serviceChoices.js']), null));

Adw.init();
const extension = new Gio.Settings({schema_id: 'org.gnome.shell.extensions.vocette'});
const service = new Gio.Settings({schema_id: 'com.brenvik.vocette'});
const window = new Adw.PreferencesWindow();
fillPreferences(window, {Adw, Gio, Gtk}, extension);
window.present();

function rows(widget, type, out = []) {
    if (widget instanceof type)
        out.push(widget);
    for (let c = widget.get_first_child(); c; c = c.get_next_sibling())
        rows(c, type, out);
    return out;
}

let failures = 0;
function check(what, ok) {
    if (!ok) {
        failures++;
        printerr(`FAIL ${what}`);
    }
}

const schemaKeys = service.settings_schema.list_keys();
const titled = rows(window, Adw.PreferencesRow).map(r => r.title);
for (const key of schemaKeys) {
    const entry = SERVICE_KEYS.find(e => e.key === key);
    check(`the service key ${key} has a row`, entry && titled.includes(entry.title));
}
check('both shortcuts have a row', titled.includes('Start or finish dictation') &&
    titled.includes('Stop dictation at once'));

const language = rows(window, Adw.ComboRow).find(r => r.title === 'Language');
const german = LANGUAGES.findIndex(([code]) => code === 'de');
language.selected = german;
check('choosing German sets the service language', service.get_string('language') === 'de');

const shortcut = rows(window, Adw.EntryRow).find(r => r.title === 'Start or finish dictation');
shortcut.text = '<Control><Super>F9';
shortcut.emit('apply');
check('an accelerator is stored', extension.get_strv('toggle-dictation')[0] === '<Control><Super>F9');
shortcut.text = 'not a key';
shortcut.emit('apply');
check('a broken accelerator is refused', extension.get_strv('toggle-dictation')[0] === '<Control><Super>F9' &&
    shortcut.has_css_class('error'));
Gio.Settings.sync();
window.destroy();
if (failures > 0)
    System.exit(1);
print('preferences ok');
