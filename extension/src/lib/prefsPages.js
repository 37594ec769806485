// SPDX-License-Identifier: GPL-3.0-or-later
// The preferences window: Models (install, use, remove), Microphone (the capture
// devices by name, noise reduction, a live meter), Shortcuts (an accelerator editor),
// Performance (the service's automatic choice, and measuring again) and the
// dictation settings with an Advanced group. Internal keys of the service are not
// shown. GTK 4, libadwaita and, where present, GStreamer are handed in by the
// entry point of each shell generation.

import * as Choices from './serviceChoices.js';
import {ModelDownload, listModels} from './modelInstaller.js';
import {describeModel, effectiveWord, isUsable, progressText} from './modelCatalogue.js';
import {CACHE_PATH, describePerformance, readPerformanceCache} from './performanceView.js';
import {_, format} from './i18n.js';
import {captureDevices} from './captureDevices.js';
import {ServiceClient, isServiceMissing} from './serviceClient.js';
import {PEAK_DECAY, levelHint} from './stateView.js';

function choiceRow({Adw, Gtk}, settings, {key, title, choices, free}) {
    const values = choices.map(([value]) => value);
    let labels = choices.map(([, label]) => _(label));
    const current = settings.get_string(key);
    // A value set elsewhere (a language code not in the list) stays selectable.
    if (free && !values.includes(current) && current !== '') {
        values.push(current);
        labels = [...labels, current];
    }
    const row = new Adw.ComboRow({title: _(title), model: Gtk.StringList.new(labels)});
    row.selected = Math.max(0, values.indexOf(current === '' ? values[0] : current));
    row.connect('notify::selected', () => settings.set_string(key, values[row.selected]));
    return row;
}

function switchRow({Adw, Gtk, Gio}, settings, {key, title, subtitle}) {
    const row = new Adw.ActionRow({title: _(title), subtitle: subtitle ? _(subtitle) : ''});
    const toggle = new Gtk.Switch({valign: Gtk.Align.CENTER});
    settings.bind(key, toggle, 'active', Gio.SettingsBindFlags.DEFAULT);
    row.add_suffix(toggle);
    row.activatable_widget = toggle;
    return row;
}

function numberRow({Adw, Gtk, Gio}, settings, {key, title, min, max}) {
    const row = new Adw.ActionRow({title: _(title)});
    const spin = Gtk.SpinButton.new_with_range(min, max, 1);
    spin.valign = Gtk.Align.CENTER;
    settings.bind(key, spin, 'value', Gio.SettingsBindFlags.DEFAULT);
    row.add_suffix(spin);
    return row;
}

function serviceRow(gi, settings, schema, entry) {
    if (!schema.has_key(entry.key))
        return null;
    const type = schema.get_key(entry.key).get_value_type().dup_string();
    if (type === 'b')
        return switchRow(gi, settings, entry);
    if (type === 'u')
        return numberRow(gi, settings, entry);
    return choiceRow(gi, settings, entry);
}

function button(Gtk, label, onClick, css = null) {
    const b = new Gtk.Button({label, valign: Gtk.Align.CENTER});
    if (css)
        b.add_css_class(css);
    b.connect('clicked', onClick);
    return b;
}

// ---- Models ----

function modelsPage(gi, settings) {
    const {Adw, Gio, GLib, Gtk} = gi;
    const page = new Adw.PreferencesPage({title: _('Models'), icon_name: 'folder-download-symbolic', name: 'models'});
    const group = new Adw.PreferencesGroup({
        title: _('Speech models'),
        description: _('Whisper models understand many languages; larger ones are more accurate and slower.'),
    });
    page.add(group);
    const rows = [];
    let download = null;
    const refresh = () => {
        listModels({Gio, GLib}).then(models => {
            for (const row of rows.splice(0))
                group.remove(row);
            const active = settings ? effectiveWord(settings.get_string('model')) : null;
            for (const model of models) {
                const line = describeModel(model);
                const row = new Adw.ActionRow({title: line.name, subtitle: line.status});
                if (model.word === active) {
                    row.add_prefix(new Gtk.Image({icon_name: 'object-select-symbolic'}));
                    row.subtitle = format(_('%s \u2014 in use'), line.status);
                }
                if (line.canInstall) {
                    row.add_suffix(button(Gtk, _('Download'), () => {
                        if (download)
                            return;
                        row.subtitle = format(_('Downloading %s\u2026'), line.name);
                        download = new ModelDownload({Gio, GLib}, model.word, {
                            onProgress: p => {
                                row.subtitle = progressText(p);
                            },
                            onDone: ({outcome, message}) => {
                                download = null;
                                if (outcome === 'installed' || outcome === 'already-installed')
                                    settings?.set_string('model', model.word);
                                else
                                    row.subtitle = message ?? outcome;
                                refresh();
                            },
                        });
                    }, 'suggested-action'));
                }
                if (isUsable(model) && model.engine !== 'builtin' && model.word !== active && settings)
                    row.add_suffix(button(Gtk, _('Use'), () => settings.set_string('model', model.word)));
                if ((model.location === 'user' && model.engine !== 'builtin') || model.state === 'partial') {
                    row.add_suffix(button(Gtk, _('Remove'), () => {
                        const tool = GLib.find_program_in_path('vocette-models');
                        if (!tool)
                            return;
                        const proc = Gio.Subprocess.new([tool, 'remove', model.word], Gio.SubprocessFlags.STDOUT_SILENCE);
                        proc.wait_async(null, () => refresh());
                    }, 'destructive-action'));
                }
                group.add(row);
                rows.push(row);
            }
        }).catch(e => {
            group.description = e.message;
        });
    };
    refresh();
    settings?.connect('changed::model', () => refresh());
    page.connect('destroy', () => download?.destroy());
    return page;
}

// ---- Microphone ----

// The capture devices as PipeWire names them: [[node name, human name]…], the
// system default first. Without GStreamer only the default and the current value.
function deviceChoices(Gst, current) {
    const devices = [['', _('System default')]];
    if (Gst)
        devices.push(...captureDevices(Gst).map(({node, name}) => [node, name]));
    if (current && !devices.some(([n]) => n === current))
        devices.push([current, format(_('%s (not connected)'), current)]);
    return devices;
}

// The live meter: the service's microphone test, started from the page and ended
// when the page is left or the window closes (a test the menu began is left alone).
// The service ends a test whose caller leaves the bus, so a preferences process
// that dies takes its test with it.
function levelRow(gi, settings) {
    const {Adw, Gio, GLib, Gtk} = gi;
    const row = new Adw.ActionRow({title: _('Level')});
    const meter = new Gtk.LevelBar({min_value: 0, max_value: 1, value: 0, hexpand: true,
        valign: Gtk.Align.CENTER, width_request: 180});
    // Levels are the signal's own 0..1; the theme's offsets would paint speech as "low".
    for (const offset of ['low', 'high', 'full'])
        meter.remove_offset_value(offset);
    const toggle = new Gtk.Button({label: _('Test'), valign: Gtk.Align.CENTER});
    row.add_suffix(meter);
    row.add_suffix(toggle);
    let state = 'offline';
    // Whether the running test is the page's; a StartTest passes through "idle" first.
    let ours = false;
    let starting = false;
    let peak = 0;
    const idleText = _('Test the microphone to see its level.');
    const show = detail => {
        const testing = state === 'testing';
        toggle.label = testing ? _('Stop') : _('Test');
        if (!testing) {
            meter.value = 0;
            peak = 0;
            // A failure (the microphone cannot be opened) stays readable here.
            row.subtitle = state === 'error' && detail ? detail : idleText;
        }
    };
    const client = new ServiceClient({Gio, GLib}, {
        onSignal: (name, params) => {
            if (name === 'StateChanged') {
                let detail;
                [state, detail] = params.deepUnpack();
                if (state !== 'testing' && !starting)
                    ours = false;
                // StartTest passes through "idle": the row keeps saying it starts.
                if (!starting || state === 'error')
                    show(detail);
                else
                    toggle.label = state === 'testing' ? _('Stop') : _('Test');
            } else if (name === 'LevelChanged' && state === 'testing') {
                const [level] = params.deepUnpack();
                meter.value = Math.max(0, Math.min(1, level));
                peak = Math.max(level, peak * PEAK_DECAY);
                row.subtitle = levelHint(peak);
            }
        },
        // Asked only once the service runs: opening the preferences starts nothing.
        onAppeared: () => {
            client.call('GetState', null, '(ss)').then(([now, detail]) => {
                state = now;
                show(detail);
            }).catch(() => {});
        },
        onVanished: () => {
            state = 'offline';
            ours = false;
            show();
        },
    });
    const failed = e => {
        row.subtitle = isServiceMissing(Gio, e) ? _('Vocette is not installed or could not start') : e.message;
    };
    const start = () => {
        ours = starting = true;
        row.subtitle = _('Speak to test your microphone');
        client.call('StartTest').catch(e => {
            ours = false;
            failed(e);
        }).finally(() => {
            starting = false;
        });
    };
    // StopTest would end a dictation too: only a test still running (or still
    // starting: the call is queued behind StartTest) is stopped.
    const stop = () => {
        if (ours || state === 'testing')
            client.call('StopTest', null, null, {detached: true}).catch(() => {});
        ours = false;
    };
    show();
    toggle.connect('clicked', () => {
        if (state === 'testing') {
            stop();
            row.subtitle = idleText;
        } else {
            start();
        }
    });
    // Another device while our test runs: the test moves to it.
    const changed = settings.connect('changed', (_s, key) => {
        if (ours && state === 'testing' && (key === 'microphone' || key === 'noise-reduction')) {
            client.call('StopTest').then(() => start()).catch(failed);
        }
    });
    row.connect('unmap', () => {
        if (ours)
            stop();
    });
    row.connect('destroy', () => {
        settings.disconnect(changed);
        client.destroy();
    });
    return row;
}

function microphonePage(gi, settings, schema) {
    const {Adw, Gtk} = gi;
    const page = new Adw.PreferencesPage({title: _('Microphone'), icon_name: 'audio-input-microphone-symbolic',
        name: 'microphone'});
    const group = new Adw.PreferencesGroup({title: _('Microphone')});
    page.add(group);
    const devices = deviceChoices(gi.Gst ?? null, settings.get_string('microphone'));
    const row = new Adw.ComboRow({title: _('Input device'),
        model: Gtk.StringList.new(devices.map(([, name]) => name))});
    row.selected = Math.max(0, devices.findIndex(([node]) => node === settings.get_string('microphone')));
    row.connect('notify::selected', () => settings.set_string('microphone', devices[row.selected][0]));
    group.add(row);
    const noise = serviceRow(gi, settings, schema, {key: 'noise-reduction', title: 'Noise reduction',
        subtitle: 'Removes steady background noise such as fans'});
    if (noise)
        group.add(noise);
    group.add(levelRow(gi, settings));
    return page;
}

// ---- Shortcuts ----

// Waits for the next key combination in a small window; Escape cancels and
// Backspace switches the shortcut off.
function captureAccelerator({Adw, Gtk}, parent, title, done) {
    const dialog = new Adw.Window({modal: true, transient_for: parent, default_width: 420, title});
    const box = new Gtk.Box({orientation: Gtk.Orientation.VERTICAL, spacing: 12, margin_top: 24,
        margin_bottom: 24, margin_start: 24, margin_end: 24});
    box.append(new Gtk.Label({label: format(_('Press the new shortcut for \u201c%s\u201d'), title),
        css_classes: ['title-4']}));
    box.append(new Gtk.Label({label: _('Escape cancels, Backspace switches the shortcut off.'),
        css_classes: ['dim-label']}));
    dialog.set_content(box);
    const keys = new Gtk.EventControllerKey();
    keys.connect('key-pressed', (_c, keyval, _code, state) => {
        const mods = state & Gtk.accelerator_get_default_mod_mask();
        if (keyval === 0xff1b /* Escape */ && !mods) {
            dialog.close();
            return true;
        }
        if (keyval === 0xff08 /* BackSpace */ && !mods) {
            done(null);
            dialog.close();
            return true;
        }
        if (!Gtk.accelerator_valid(keyval, mods))
            return true;
        done(Gtk.accelerator_name(keyval, mods));
        dialog.close();
        return true;
    });
    dialog.add_controller(keys);
    dialog.present();
    return dialog;
}

function shortcutRow(gi, window, settings, key, title) {
    const {Adw, Gtk} = gi;
    const row = new Adw.ActionRow({title, activatable: true});
    const label = new Gtk.ShortcutLabel({valign: Gtk.Align.CENTER, disabled_text: _('Off')});
    const show = () => {
        label.accelerator = settings.get_strv(key)[0] ?? '';
    };
    show();
    settings.connect(`changed::${key}`, show);
    row.add_suffix(label);
    row.connect('activated', () => captureAccelerator(gi, window, title,
        accel => settings.set_strv(key, accel ? [accel] : [])));
    return row;
}

function shortcutsPage(gi, window, extensionSettings) {
    const {Adw} = gi;
    const page = new Adw.PreferencesPage({title: _('Shortcuts'), icon_name: 'preferences-desktop-keyboard-shortcuts-symbolic',
        name: 'shortcuts'});
    const group = new Adw.PreferencesGroup({title: _('Shortcuts'),
        description: _('Click a shortcut to change it.')});
    group.add(shortcutRow(gi, window, extensionSettings, 'toggle-dictation', _('Start or finish dictation')));
    group.add(shortcutRow(gi, window, extensionSettings, 'stop-dictation', _('Stop dictation at once')));
    page.add(group);
    return page;
}

// ---- Performance ----

function performancePage(gi, settings, schema) {
    const {Adw, GLib, Gtk} = gi;
    const page = new Adw.PreferencesPage({title: _('Performance'), icon_name: 'speedometer-symbolic',
        name: 'performance'});
    const group = new Adw.PreferencesGroup({title: _('Automatic choice'),
        description: _('Vocette measures this computer and picks how to run speech recognition.')});
    page.add(group);
    const path = GLib.build_filenamev([GLib.get_user_cache_dir(), ...CACHE_PATH]);
    let text = null;
    try {
        const [ok, bytes] = GLib.file_get_contents(path);
        if (ok)
            text = new TextDecoder().decode(bytes);
    } catch {
        // No cache yet: nothing measured.
    }
    for (const [title, value] of describePerformance(readPerformanceCache(text))) {
        const row = new Adw.ActionRow({title});
        row.add_suffix(new Gtk.Label({label: value, css_classes: ['dim-label'], valign: Gtk.Align.CENTER}));
        group.add(row);
    }
    if (schema.has_key('tuning-generation') && schema.has_key('full-tuning-pending')) {
        const row = new Adw.ActionRow({title: _('Measure again'),
            subtitle: settings.get_boolean('full-tuning-pending')
                ? _('Requested: the next dictation measures this computer (about a minute).')
                : _('The next dictation measures this computer again (about a minute).')});
        const again = button(Gtk, _('Measure Again'), () => {
            // A new generation and a full pass, as the service reads them at the next start.
            settings.set_uint('tuning-generation', (settings.get_uint('tuning-generation') + 1) >>> 0);
            settings.set_boolean('full-tuning-pending', true);
            row.subtitle = _('Requested: the next dictation measures this computer (about a minute).');
        });
        row.add_suffix(again);
        group.add(row);
    }
    const advanced = new Adw.PreferencesGroup({title: _('Advanced')});
    for (const entry of Choices.PERFORMANCE_KEYS) {
        const row = serviceRow(gi, settings, schema, entry);
        if (row)
            advanced.add(row);
    }
    page.add(advanced);
    return page;
}

// ---- Dictation ----

function dictationPage(gi, settings, schema) {
    const {Adw} = gi;
    const page = new Adw.PreferencesPage({title: _('Dictation'), icon_name: 'document-edit-symbolic', name: 'dictation'});
    const group = new Adw.PreferencesGroup({title: _('Dictation')});
    for (const entry of Choices.DICTATION_KEYS) {
        const row = serviceRow(gi, settings, schema, entry);
        if (row)
            group.add(row);
    }
    page.add(group);
    return page;
}

export function fillPreferences(window, gi, extensionSettings) {
    const {Adw, Gio} = gi;
    const schema = Gio.SettingsSchemaSource.get_default()?.lookup(Choices.SERVICE_SCHEMA, true);
    const settings = schema ? new Gio.Settings({settings_schema: schema}) : null;
    window.add(modelsPage(gi, settings));
    if (settings) {
        window.add(dictationPage(gi, settings, schema));
        window.add(microphonePage(gi, settings, schema));
    }
    window.add(shortcutsPage(gi, window, extensionSettings));
    if (settings) {
        window.add(performancePage(gi, settings, schema));
    } else {
        const page = new Adw.PreferencesPage({title: _('Service'), icon_name: 'dialog-warning-symbolic'});
        page.add(new Adw.PreferencesGroup({title: _('Vocette is not installed or could not start'),
            description: _('The Vocette service is not installed: its settings are not available.')}));
        window.add(page);
    }
}
