// SPDX-License-Identifier: GPL-3.0-or-later
// The GNOME Shell 43/44 package under bare gjs: every lib/ module loads through
// the legacy importer, as the shell and its preferences process load them, and
// exports what the entry points use. The shell's extensionUtils is stood in for
// by a stub that points at the package.
//   gjs legacy_package_test.js PACKAGE_DIR
const {GLib} = imports.gi;
const System = imports.system;

const [packageDir] = ARGV;
const stubs = GLib.dir_make_tmp('vocette-legacy-XXXXXX');
GLib.mkdir_with_parents(`${stubs}/misc`, 0o700);
GLib.file_set_contents(`${stubs}/misc/extensionUtils.js`,
    'function getCurrentExtension() { return {imports}; }\n');
imports.searchPath.unshift(stubs);
imports.searchPath.unshift(packageDir);

const expected = {
    captureDevices: ['captureDevices', 'readCaptureDevices'],
    dictation: ['DictationController'],
    indicator: ['createIndicator'],
    prefsPages: ['fillPreferences'],
    serviceChoices: ['SERVICE_SCHEMA', 'LANGUAGES', 'DICTATION_KEYS', 'PERFORMANCE_KEYS', 'choiceLabel'],
    i18n: ['_', 'N_', 'format', 'setTranslator'],
    modelCatalogue: ['parseModelList', 'activeModel', 'describeModel'],
    modelInstaller: ['ModelDownload', 'listModels'],
    modelsMenu: ['ModelsMenu'],
    notifier: ['Notifier'],
    failureView: ['describeFailure'],
    performanceView: ['readPerformanceCache', 'describePerformance'],
    serviceClient: ['ServiceClient'],
    stateView: ['describeState', 'toggleAction'],
    transcriptJoiner: ['joinText', 'splitLines'],
};
let failures = 0;
for (const [module, names] of Object.entries(expected)) {
    try {
        const loaded = imports.lib[module];
        for (const name of names) {
            if (loaded[name] === undefined) {
                failures++;
                printerr(`FAIL lib/${module}.js does not export ${name}`);
            }
        }
    } catch (e) {
        failures++;
        printerr(`FAIL lib/${module}.js does not load: ${e}`);
    }
}
// A module's exports work across modules, as in the shell.
if (imports.lib.transcriptJoiner.joinText('a.', 'b') !== ' b') {
    failures++;
    printerr('FAIL joinText from the legacy module');
}
// The shell's device-list helper runs under plain gjs, outside the shell.
const [, out, err, status] = GLib.spawn_sync(null, ['gjs', `${packageDir}/microphones.js`, packageDir],
    null, GLib.SpawnFlags.SEARCH_PATH, null);
const devices = status === 0 ? imports.lib.captureDevices.parseDevices(new TextDecoder().decode(out)) : null;
if (!Array.isArray(devices) || !new TextDecoder().decode(out).trim().startsWith('[')) {
    failures++;
    printerr(`FAIL microphones.js: status ${status}, ${new TextDecoder().decode(out)}${new TextDecoder().decode(err)}`);
}
if (failures > 0)
    System.exit(1);
print('legacy modules load');
