// SPDX-License-Identifier: GPL-3.0-or-later
// The models part of the menu: the list as vocette-models reports it, the engine
// that will really run, the offer of a better one, and one download at a time with
// its progress in the menu and a notification. Choosing a model that is installed
// sets the service's "model" setting; choosing one that is not downloads it first.

import {ModelDownload, listModels} from './modelInstaller.js';
import {activeModel, findModel, isUsable, modelName, progressText, sizeText} from './modelCatalogue.js';
import {_, format} from './i18n.js';

export class ModelsMenu {
    // `shell`: Gio and GLib. `serviceSettings`: the service's settings or null.
    // `view.showChoices(values, active, models)`, `view.showDownload(text)`;
    // `notifier`: the extension's Notifier.
    constructor(shell, serviceSettings, view, notifier) {
        this._shell = shell;
        this._settings = serviceSettings;
        this._view = view;
        this._notifier = notifier;
        this._models = null;
        this._download = null;
        this._destroyed = false;
        this._cancellable = new shell.Gio.Cancellable();
    }

    get models() {
        return this._models;
    }

    get downloading() {
        return this._download?.word ?? null;
    }

    // The model word and language the service will use now.
    get values() {
        const s = this._settings;
        return s ? {model: s.get_string('model') || 'base', language: s.get_string('language') || 'auto'} : null;
    }

    get active() {
        const values = this.values;
        return values && this._models ? activeModel(this._models, values.model) : null;
    }

    // Reads the list again (after a download, when the menu opens); resolves when shown.
    refresh() {
        return listModels(this._shell, this._cancellable).then(models => {
            if (this._destroyed)
                return;
            this._models = models;
            this.show();
        }).catch(e => {
            if (this._destroyed)
                return;
            // Without the list the menu still offers the choices, unmarked.
            this._models = null;
            this.show();
            logError(e, 'Vocette: listing the speech models');
        });
    }

    show() {
        const values = this.values;
        this._view.showChoices(values, this.active, this._models);
    }

    // The menu's choice of `word`: used when installed, else downloaded and then used.
    choose(word) {
        const model = this._models ? findModel(this._models, word) : null;
        // A built-in settings file in the model's place is replaced by the real model.
        if (model && isUsable(model) && (model.engine !== 'builtin' || !model.downloadable))
            this._use(word);
        else
            this.install(word);
    }

    install(word) {
        if (this._download) {
            if (this._download.word !== word) {
                this._notifier.show('download', _('A download is already running'),
                    format(_('Wait for %s to finish, or cancel it in the Vocette menu.'), modelName(this._download.word)),
                    {transient: true});
            }
            return;
        }
        const model = this._models ? findModel(this._models, word) : null;
        if (model && !model.downloadable) {
            this._notifier.show('download', format(_('%s cannot be downloaded here'), modelName(word)),
                _('Install it with your system\u2019s package manager.'), {transient: true});
            return;
        }
        const size = sizeText(model?.download_bytes);
        this._view.showDownload(format(_('Downloading %s\u2026'), modelName(word)));
        this._notifier.show('download', format(_('Downloading %s'), modelName(word)),
            size ? format(_('%s. Progress is shown in the Vocette menu.'), size)
                : _('Progress is shown in the Vocette menu.'),
            {transient: true, actions: [[_('Cancel'), () => this.cancel()]]});
        this._download = new ModelDownload(this._shell, word, {
            onProgress: progress => this._view.showDownload(
                format(_('Downloading %s: %s'), modelName(word), progressText(progress))),
            onDone: outcome => this._finished(word, outcome),
        });
    }

    cancel() {
        this._download?.cancel();
    }

    destroy() {
        this._destroyed = true;
        this._cancellable.cancel();
        this._download?.destroy();
        this._download = null;
    }

    _use(word) {
        this._settings?.set_string('model', word);
    }

    _finished(word, {outcome, message}) {
        this._download = null;
        if (this._destroyed)
            return;
        this._view.showDownload(null);
        const name = modelName(word);
        if (outcome === 'installed' || outcome === 'already-installed') {
            this._use(word);
            this._notifier.show('download', format(_('%s is ready'), name),
                _('The next dictation uses it.'));
        } else if (outcome === 'cancelled' || outcome === 'interrupted') {
            this._notifier.show('download', format(_('Download of %s cancelled'), name),
                _('Choose the model again to resume where it stopped.'), {transient: true});
        } else {
            this._notifier.show('download', format(_('%s could not be downloaded'), name), message,
                {urgent: true, actions: [[_('Try Again'), () => this.install(word)]]});
        }
        this.refresh();
    }
}
