// SPDX-License-Identifier: GPL-3.0-or-later
// The GNOME Shell 45+ package as ES modules under bare gjs: every file parses
// and links, the entry points export what the shell expects, and the shell
// modules it imports are ones GNOME Shell 45 has. The shell's and GI's modules
// are not available outside the shell, so they are replaced by stubs that
// export exactly the names the package imports from them.
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import System from 'system';

// The GNOME Shell 45 modules the package may import (README.md lists them).
const SHELL_45_MODULES = new Set([
    'resource:///org/gnome/shell/ui/main.js',
    'resource:///org/gnome/shell/ui/messageTray.js',
    'resource:///org/gnome/shell/ui/panelMenu.js',
    'resource:///org/gnome/shell/ui/popupMenu.js',
    'resource:///org/gnome/shell/extensions/extension.js',
    'resource:///org/gnome/Shell/Extensions/js/extensions/prefs.js',
]);
const GI_NAMESPACES = new Set(['Adw', 'Clutter', 'Gio', 'GLib', 'GObject', 'Gst', 'Gtk', 'Meta', 'Shell', 'St']);

const [packageDir] = ARGV;
const decoder = new TextDecoder();
const encoder = new TextEncoder();
const IMPORT = /^import\s+(.+?)\s+from\s+'([^']+)';$/gm;
let failures = 0;
function fail(message) {
    failures++;
    printerr(`FAIL ${message}`);
}

function read(path) {
    return decoder.decode(GLib.file_get_contents(path)[1]);
}

function jsFiles(dir, prefix = '') {
    const out = [];
    const children = Gio.File.new_for_path(dir).enumerate_children('standard::*', Gio.FileQueryInfoFlags.NONE, null);
    for (let info; (info = children.next_file(null));) {
        const name = info.get_name();
        if (info.get_file_type() === Gio.FileType.DIRECTORY)
            out.push(...jsFiles(`${dir}/${name}`, `${prefix}${name}/`));
        else if (name.endsWith('.js'))
            out.push(`${prefix}${name}`);
    }
    return out;
}

const work = GLib.dir_make_tmp('vocette-esm-XXXXXX');
const stubs = new Map();  // specifier -> {names: Set, default: bool}
for (const file of jsFiles(packageDir)) {
    let text = read(`${packageDir}/${file}`);
    text = text.replace(IMPORT, (line, clause, specifier) => {
        if (specifier.startsWith('./') || specifier.startsWith('../'))
            return line;
        if (specifier.startsWith('gi://')) {
            const namespace = specifier.slice(5).split('?')[0];
            if (!GI_NAMESPACES.has(namespace))
                fail(`${file}: unexpected GI namespace ${namespace}`);
        } else if (!SHELL_45_MODULES.has(specifier)) {
            fail(`${file}: imports ${specifier}, not a GNOME Shell 45 module this package may use`);
        }
        const stub = stubs.get(specifier) ?? {names: new Set(), default: false};
        const named = /\{([^}]*)\}/.exec(clause);
        if (named) {
            for (const name of named[1].split(','))
                stub.names.add(name.trim().split(/\s+as\s+/)[0]);
        } else if (!clause.startsWith('*')) {
            stub.default = true;
        }
        stubs.set(specifier, stub);
        const stubFile = `${work}/stubs/${encodeURIComponent(specifier).replace(/%/g, '_')}.js`;
        return `import ${clause} from '${GLib.filename_to_uri(stubFile, null)}';`;
    });
    GLib.mkdir_with_parents(GLib.path_get_dirname(`${work}/pkg/${file}`), 0o700);
    GLib.file_set_contents(`${work}/pkg/${file}`, encoder.encode(text));
}
GLib.mkdir_with_parents(`${work}/stubs`, 0o700);
for (const [specifier, stub] of stubs) {
    const lines = [...stub.names].map(name => `export class ${name} {}`);
    if (stub.default)
        lines.push('export default {};');
    const stubFile = `${work}/stubs/${encodeURIComponent(specifier).replace(/%/g, '_')}.js`;
    GLib.file_set_contents(stubFile, encoder.encode(`${lines.join('\n')}\n`));
}

const expected = {'extension.js': ['enable', 'disable'], 'prefs.js': ['fillPreferencesWindow']};
for (const [entry, methods] of Object.entries(expected)) {
    try {
        // eslint-disable-next-line no-await-in-loop
        const module = await import(GLib.filename_to_uri(`${work}/pkg/${entry}`, null));
        if (typeof module.default !== 'function')
            fail(`${entry} has no default export class`);
        for (const method of methods) {
            if (typeof module.default?.prototype?.[method] !== 'function')
                fail(`${entry}: the default export has no ${method}()`);
        }
    } catch (e) {
        fail(`${entry} does not load as an ES module: ${e}`);
    }
}
// The shell's device-list helper runs as its own program: a JSON list comes out.
{
    const proc = Gio.Subprocess.new(['gjs', '-m', `${packageDir}/microphones.js`],
        Gio.SubprocessFlags.STDOUT_PIPE | Gio.SubprocessFlags.STDERR_PIPE);
    const [, out, err] = proc.communicate_utf8(null, null);
    let list = null;
    try {
        list = JSON.parse(out);
    } catch {
        list = null;
    }
    if (!proc.get_successful() || !Array.isArray(list))
        fail(`microphones.js printed ${out}${err}`);
}
if (![...stubs.keys()].some(s => s.startsWith('resource:///')))
    fail('no shell module imported at all: the package looks wrong');

if (failures > 0) {
    printerr(`${failures} failure(s)`);
    System.exit(1);
}
print(`ES modules link; shell modules imported: ${[...stubs.keys()].filter(s => s.startsWith('resource')).join(', ')}`);
