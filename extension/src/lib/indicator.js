// SPDX-License-Identifier: GPL-3.0-or-later
// The panel indicator: an icon per state, the service's detail text, a live
// level meter, and the menu that drives dictation, shows the engine that will
// really run and gets a better one. The shell's modules are handed in, so both
// import styles share this code.

import * as Choices from './serviceChoices.js';
import {RECOGNITION_WORDS, describeModel, modelName} from './modelCatalogue.js';
import {_, format} from './i18n.js';

let IndicatorClass = null;

// An action with a label of its own on the right (the shortcut, a model's size).
function actionWithSuffix({St, Clutter, PopupMenu}, menu, text, callback) {
    const item = new PopupMenu.PopupMenuItem(text);
    const suffix = new St.Label({style_class: 'vocette-menu-suffix', x_expand: true,
        x_align: Clutter.ActorAlign.END, y_align: Clutter.ActorAlign.CENTER});
    item.add_child(suffix);
    item.connect('activate', callback);
    menu.addMenuItem(item);
    return [item, suffix];
}

// From GNOME 46 an unchosen radio item shows an empty circle only with NO_DOT;
// NONE then means no ornament at all.
function unchosenOrnament(Ornament) {
    return Ornament.NO_DOT ?? Ornament.NONE;
}

// The class is registered once per shell process: GObject types cannot be
// registered twice, and enable() may run many times.
function indicatorClass(shell) {
    if (IndicatorClass)
        return IndicatorClass;
    const {GObject, St, Clutter, PanelMenu, PopupMenu} = shell;
    IndicatorClass = GObject.registerClass(
    class VocetteIndicator extends PanelMenu.Button {
        _init(actions) {
            super._init(0.5, _('Vocette dictation'));
            this.name = 'vocette-indicator';
            this._actions = actions;

            // The class GNOME Shell 43 to 49 all style (49 dropped panel-status-menu-box).
            const box = new St.BoxLayout({style_class: 'panel-status-indicators-box'});
            this._icon = new St.Icon({style_class: 'system-status-icon'});
            box.add_child(this._icon);
            this._panelMeter = new St.Widget({
                style_class: 'vocette-panel-meter', y_align: Clutter.ActorAlign.CENTER, visible: false,
            });
            this._panelFill = new St.Widget({style_class: 'vocette-meter-fill'});
            this._panelMeter.add_child(this._panelFill);
            box.add_child(this._panelMeter);
            this.add_child(box);

            this._detail = new PopupMenu.PopupMenuItem('', {reactive: false});
            this.menu.addMenuItem(this._detail);
            this._meterItem = new PopupMenu.PopupBaseMenuItem({reactive: false});
            this._menuMeter = new St.Widget({style_class: 'vocette-menu-meter', x_expand: true,
                y_align: Clutter.ActorAlign.CENTER});
            this._menuFill = new St.Widget({style_class: 'vocette-meter-fill'});
            this._menuMeter.add_child(this._menuFill);
            this._meterItem.add_child(this._menuMeter);
            this.menu.addMenuItem(this._meterItem);
            this.menu.addMenuItem(new PopupMenu.PopupSeparatorMenuItem());

            [this._toggleItem, this._shortcutLabel] =
                actionWithSuffix(shell, this.menu, _('Start dictation'), () => actions.toggle());
            this._stopItem = this.menu.addAction(_('Stop dictation'), () => actions.stop());
            this._testItem = this.menu.addAction(_('Test microphone'), () => actions.toggleTest());
            this.menu.addMenuItem(new PopupMenu.PopupSeparatorMenuItem());

            // The offer of a better model while the built-in engine runs, and a download.
            this._offerItem = this.menu.addAction('', () => this._offer && actions.chooseModel(this._offer.word));
            this._offerItem.add_style_class_name('vocette-offer');
            this._offerItem.visible = false;
            this._downloadItem = new PopupMenu.PopupMenuItem('', {reactive: false});
            this.menu.addMenuItem(this._downloadItem);
            this._cancelItem = this.menu.addAction(_('Cancel download'), () => actions.cancelDownload());
            this._downloadItem.visible = this._cancelItem.visible = false;

            this._modelMenu = new PopupMenu.PopupSubMenuMenuItem(_('Speech model'));
            this._modelItems = new Map();
            for (const word of RECOGNITION_WORDS) {
                this._modelItems.set(word, actionWithSuffix(shell, this._modelMenu.menu, modelName(word),
                    () => actions.chooseModel(word)));
            }
            this.menu.addMenuItem(this._modelMenu);
            this._languageMenu = new PopupMenu.PopupSubMenuMenuItem(_('Language'));
            this._languageItems = [];
            for (const [value, label] of Choices.LANGUAGES) {
                const item = this._languageMenu.menu.addAction(_(label), () => actions.choose('language', value));
                this._languageItems.push([value, item]);
            }
            this.menu.addMenuItem(this._languageMenu);
            this.menu.addMenuItem(new PopupMenu.PopupSeparatorMenuItem());
            this.menu.addAction(_('Preferences'), () => actions.openPreferences());
            this._ornament = PopupMenu.Ornament;
            // The menu goes with the indicator, and this connection with it.
            this.menu.connect('open-state-changed', (_menu, open) => {
                if (open)
                    actions.menuOpened();
            });
        }

        // `view` is what describeState() made of the service's state.
        showState(view) {
            this._icon.icon_name = view.icon;
            for (const style of ['recording', 'busy'])
                this._icon[view.style === style ? 'add_style_class_name' : 'remove_style_class_name'](`vocette-${style}`);
            this._detail.label.text = view.text;
            this._meterItem.visible = view.meter;
            this._panelMeter.visible = view.meter;
            if (!view.meter)
                this.showLevel(0);
            this._toggleItem.label.text = view.dictating ? _('Finish dictation') : _('Start dictation');
            this._stopItem.setSensitive(view.dictating || view.testing);
            this._testItem.label.text = view.testing ? _('Stop microphone test') : _('Test microphone');
        }

        showDetail(text) {
            this._detail.label.text = text;
        }

        showShortcut(label) {
            this._shortcutLabel.text = label ?? '';
        }

        showLevel(level) {
            const clamped = Math.max(0, Math.min(1, Number.isFinite(level) ? level : 0));
            // Each fill is drawn inside its own track, whatever size the theme gives it.
            const [panelW, panelH] = [this._panelMeter.width, this._panelMeter.height];
            this._panelFill.set_size(panelW, Math.round(clamped * panelH));
            this._panelFill.set_position(0, panelH - this._panelFill.height);
            this._menuFill.set_size(Math.round(clamped * this._menuMeter.width), this._menuMeter.height);
            this._menuFill.set_position(0, 0);
        }

        // `values`: the "model" and "language" settings, `active`: what activeModel()
        // made of them, `models`: the tool's list (null when it could not be read).
        // `values` null: the service's settings are not installed.
        showChoices(values, active, models) {
            this._modelMenu.visible = values !== null;
            this._languageMenu.visible = values !== null;
            if (values === null) {
                this._offerItem.visible = false;
                return;
            }
            const Ornament = this._ornament;
            const unchosen = unchosenOrnament(Ornament);
            for (const [value, item] of this._languageItems)
                item.setOrnament(value === values.language ? Ornament.DOT : unchosen);
            this._languageMenu.label.text = format(_('Language: %s'),
                _(Choices.choiceLabel(Choices.LANGUAGES, values.language)));
            this._modelMenu.label.text = format(_('Speech model: %s'), active?.label ?? modelName(values.model));
            for (const [word, [item, suffix]] of this._modelItems) {
                const model = models?.find(m => m.word === word) ?? null;
                item.setOrnament(word === active?.word ? Ornament.DOT : unchosen);
                const line = model ? describeModel(model) : null;
                suffix.text = line?.status ?? '';
                item.setSensitive(!line || line.canInstall || model.installed);
            }
            this._offer = active?.offer ?? null;
            this._offerItem.visible = this._offer !== null && !this._downloadItem.visible;
            if (this._offer)
                this._offerItem.label.text = this._offer.text;
        }

        // `text` null: no download runs.
        showDownload(text) {
            this._downloadItem.visible = this._cancelItem.visible = text !== null;
            if (text !== null) {
                this._downloadItem.label.text = text;
                this._offerItem.visible = false;
            } else {
                this._offerItem.visible = (this._offer ?? null) !== null;
            }
        }
    });
    return IndicatorClass;
}

export function createIndicator(shell, actions) {
    const Indicator = indicatorClass(shell);
    return new Indicator(actions);
}
