// The preferences window: every key of the dictation service's settings with
// the values it accepts, and the extension's shortcuts. GTK 4 and libadwaita
// are handed in by the entry point of each shell generation.

import * as Choices from './serviceChoices.js';

function choiceRow({Adw, Gtk}, settings, {key, title, choices, free}) {
    const values = choices.map(([value]) => value);
    const current = settings.get_string(key);
    // A value set elsewhere (a language code not in the list) stays selectable.
    if (free && !values.includes(current) && current !== '') {
        values.push(current);
        choices = [...choices, [current, current]];
    }
    const row = new Adw.ComboRow({
        title, model: Gtk.StringList.new(choices.map(([, label]) => label)),
    });
    row.selected = Math.max(0, values.indexOf(current === '' ? values[0] : current));
    row.connect('notify::selected', () => settings.set_string(key, values[row.selected]));
    return row;
}

function switchRow({Adw, Gtk, Gio}, settings, {key, title}) {
    const row = new Adw.ActionRow({title});
    const toggle = new Gtk.Switch({valign: Gtk.Align.CENTER});
    settings.bind(key, toggle, 'active', Gio.SettingsBindFlags.DEFAULT);
    row.add_suffix(toggle);
    row.activatable_widget = toggle;
    return row;
}

function numberRow({Adw, Gtk, Gio}, settings, {key, title, min, max}) {
    const row = new Adw.ActionRow({title});
    const spin = Gtk.SpinButton.new_with_range(min, max, 1);
    spin.valign = Gtk.Align.CENTER;
    settings.bind(key, spin, 'value', Gio.SettingsBindFlags.DEFAULT);
    row.add_suffix(spin);
    return row;
}

function textRow({Adw}, settings, {key, title}) {
    const row = new Adw.EntryRow({title, show_apply_button: true});
    row.text = settings.get_string(key);
    row.connect('apply', () => settings.set_string(key, row.text));
    settings.connect(`changed::${key}`, () => {
        if (row.text !== settings.get_string(key))
            row.text = settings.get_string(key);
    });
    return row;
}

// A shortcut as an accelerator string ("<Super><Alt>d"); an entry that GTK
// cannot parse is refused, and an empty one switches the shortcut off.
function shortcutRow({Adw, Gtk}, settings, key, title) {
    const row = new Adw.EntryRow({title, show_apply_button: true});
    row.text = settings.get_strv(key)[0] ?? '';
    row.connect('apply', () => {
        const text = row.text.trim();
        if (text === '') {
            settings.set_strv(key, []);
            row.remove_css_class('error');
            return;
        }
        const [ok, keyval] = Gtk.accelerator_parse(text);
        if (!ok || keyval === 0) {
            row.add_css_class('error');
            return;
        }
        row.remove_css_class('error');
        settings.set_strv(key, [text]);
    });
    return row;
}

export function fillPreferences(window, gi, extensionSettings) {
    const {Adw, Gio} = gi;
    const page = new Adw.PreferencesPage({title: 'Dictation', icon_name: 'audio-input-microphone-symbolic'});

    const shortcuts = new Adw.PreferencesGroup({
        title: 'Shortcuts',
        description: 'Accelerators such as <Super><Alt>d; empty switches a shortcut off.',
    });
    shortcuts.add(shortcutRow(gi, extensionSettings, 'toggle-dictation', 'Start or finish dictation'));
    shortcuts.add(shortcutRow(gi, extensionSettings, 'stop-dictation', 'Stop dictation at once'));
    page.add(shortcuts);

    const schema = Gio.SettingsSchemaSource.get_default()?.lookup(Choices.SERVICE_SCHEMA, true);
    const service = new Adw.PreferencesGroup({title: 'Dictation service'});
    if (!schema) {
        service.description = 'The Vocette service is not installed: its settings are not available.';
    } else {
        const settings = new Gio.Settings({settings_schema: schema});
        for (const entry of Choices.SERVICE_KEYS) {
            if (!schema.has_key(entry.key))
                continue;
            const type = schema.get_key(entry.key).get_value_type().dup_string();
            let row;
            if (type === 'b')
                row = switchRow(gi, settings, entry);
            else if (type === 'u')
                row = numberRow(gi, settings, entry);
            else if (entry.choices)
                row = choiceRow(gi, settings, entry);
            else
                row = textRow(gi, settings, entry);
            service.add(row);
        }
    }
    page.add(service);
    window.add(page);
}
