// SPDX-License-Identifier: GPL-3.0-or-later
// Runs `vocette-models` for the menu and the preferences: the model list, and one
// download at a time with its progress lines. The tool reads and checks the model
// files; this only starts it, reads its JSON and stops it when asked. Gio and GLib
// are handed in; nothing here blocks the caller's main loop.

import {parseModelList} from './modelCatalogue.js';
import {_} from './i18n.js';

const TOOL = 'vocette-models';
const SIGTERM = 15;

function toolPath(GLib) {
    return GLib.find_program_in_path(TOOL);
}

function missingTool() {
    return new Error(_('vocette-models is not installed, so models cannot be listed or downloaded.'));
}

// Resolves with the recognition models as the tool lists them.
export function listModels({Gio, GLib}, cancellable = null) {
    const path = toolPath(GLib);
    if (!path)
        return Promise.reject(missingTool());
    return new Promise((resolve, reject) => {
        let proc;
        try {
            proc = Gio.Subprocess.new([path, 'list', '--json'],
                Gio.SubprocessFlags.STDOUT_PIPE | Gio.SubprocessFlags.STDERR_PIPE);
        } catch (e) {
            reject(e);
            return;
        }
        proc.communicate_utf8_async(null, cancellable, (p, result) => {
            try {
                const [, out, err] = p.communicate_utf8_finish(result);
                if (!p.get_successful())
                    throw new Error(err.trim() || `${TOOL} list failed`);
                resolve(parseModelList(out));
            } catch (e) {
                reject(e);
            }
        });
    });
}

// One download: `handlers.onProgress({bytes, total, rate})` for each progress line,
// then `handlers.onDone({outcome, message, path})` exactly once ("installed",
// "already-installed", "failed", "interrupted" or "cancelled").
export class ModelDownload {
    constructor({Gio, GLib}, word, handlers) {
        this._Gio = Gio;
        this.word = word;
        this._handlers = handlers;
        this._cancelled = false;
        this._finished = false;
        this._outcome = null;
        this._cancellable = new Gio.Cancellable();
        const path = toolPath(GLib);
        // Failures to start are reported after the constructor has returned, as the
        // other outcomes are.
        if (!path) {
            Promise.resolve().then(() => this._finish({outcome: 'failed', message: missingTool().message}));
            return;
        }
        try {
            this._proc = Gio.Subprocess.new([path, 'install', word, '--json-progress'],
                Gio.SubprocessFlags.STDOUT_PIPE | Gio.SubprocessFlags.STDERR_SILENCE);
        } catch (e) {
            Promise.resolve().then(() => this._finish({outcome: 'failed', message: e.message}));
            return;
        }
        this._lines = new Gio.DataInputStream({base_stream: this._proc.get_stdout_pipe(), close_base_stream: true});
        this._readLine();
    }

    get finished() {
        return this._finished;
    }

    // Stops the download; what arrived stays for a later one to resume.
    cancel() {
        if (this._finished || this._cancelled)
            return;
        this._cancelled = true;
        this._proc?.send_signal(SIGTERM);
    }

    // Forgets the handlers and stops the tool (the extension is being disabled).
    destroy() {
        this._handlers = {};
        this.cancel();
        this._cancellable.cancel();
    }

    _readLine() {
        this._lines.read_line_async(0, this._cancellable, (stream, result) => {
            let line;
            try {
                [line] = stream.read_line_finish_utf8(result);
            } catch {
                line = null;
            }
            if (line === null) {
                this._proc.wait_async(null, () => this._settle());
                return;
            }
            this._onLine(line);
            this._readLine();
        });
    }

    _onLine(line) {
        let item;
        try {
            item = JSON.parse(line);
        } catch {
            return;
        }
        if (item.outcome)
            this._outcome = item;
        else if (!this._cancelled)
            this._handlers.onProgress?.(item);
    }

    // The tool's output has ended and it has exited.
    _settle() {
        if (this._cancelled && this._outcome?.outcome !== 'installed')
            this._finish({outcome: 'cancelled', message: _('The download was cancelled.')});
        else if (this._outcome)
            this._finish(this._outcome);
        else
            this._finish({outcome: 'failed', message: _('vocette-models ended without saying why.')});
    }

    _finish(outcome) {
        if (this._finished)
            return;
        this._finished = true;
        this._handlers.onDone?.(outcome);
    }
}
