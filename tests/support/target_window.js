// SPDX-License-Identifier: GPL-3.0-or-later
// The application a test dictates into: one GTK 3 window on the headless shell's
// display (Wayland, or X11 with GDK_BACKEND=x11), titled "vocette-target" or TITLE,
// holding a multi-line text view ("text", the default), a one-line entry ("entry"),
// two entries, Tab moving between them ("entries": the text is their two texts as a
// JSON array) or only a label, which takes no text ("label"). Every change of the text is
// written to OUT and appended to OUT.log as "<monotonic microseconds> <text as
// JSON>", so the test reads what arrived and when.
//   gjs target_window.js OUT [text|entry|entries|label] [TITLE]
imports.gi.versions.Gtk = '3.0';
const {GLib, Gtk} = imports.gi;

const [out, kind, title] = ARGV;
Gtk.init(null);
const window = new Gtk.Window({title: title || 'vocette-target', default_width: 600, default_height: 300});
window.connect('destroy', () => Gtk.main_quit());

function record(text) {
    GLib.file_set_contents(out, text);
    const line = `${GLib.get_monotonic_time()} ${JSON.stringify(text)}\n`;
    const [, old] = GLib.file_test(`${out}.log`, GLib.FileTest.EXISTS)
        ? GLib.file_get_contents(`${out}.log`) : [true, new Uint8Array()];
    GLib.file_set_contents(`${out}.log`, new TextDecoder().decode(old) + line);
}

let widget;
if (kind === 'label') {
    widget = new Gtk.Label({label: 'Nothing to type into here', can_focus: true});
} else if (kind === 'entries') {
    // An entry entered by Tab selects all its text, which a commit then replaces; the
    // test types after the text instead.
    Gtk.Settings.get_default().gtk_entry_select_on_focus = false;
    widget = new Gtk.Box({orientation: Gtk.Orientation.VERTICAL});
    const fields = [new Gtk.Entry(), new Gtk.Entry()];
    for (const field of fields) {
        widget.add(field);
        field.connect('changed', () => record(JSON.stringify(fields.map(f => f.get_text()))));
    }
    widget.grab_focus = () => fields[0].grab_focus();
} else if (kind === 'entry') {
    widget = new Gtk.Entry();
    widget.connect('changed', () => record(widget.get_text()));
} else {
    widget = new Gtk.TextView();
    widget.buffer.connect('changed', b => record(b.get_text(b.get_start_iter(), b.get_end_iter(), true)));
}
window.add(widget);
window.show_all();
widget.grab_focus();
record(kind === 'entries' ? '["",""]' : '');
Gtk.main();
