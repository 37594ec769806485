// The panel indicator: an icon per state, the service's detail text, a live
// level meter, and the menu that drives dictation and picks model and language.
// The shell's modules are handed in, so both import styles share this code.

import * as Choices from './serviceChoices.js';

let IndicatorClass = null;

// From GNOME 46 an unchosen radio item shows an empty circle only with NO_DOT;
// NONE then means no ornament at all.
function unchosenOrnament(PopupMenu) {
    return PopupMenu.Ornament.NO_DOT ?? PopupMenu.Ornament.NONE;
}

// The class is registered once per shell process: GObject types cannot be
// registered twice, and enable() may run many times.
function indicatorClass({GObject, St, Clutter, PanelMenu, PopupMenu}) {
    if (IndicatorClass)
        return IndicatorClass;
    IndicatorClass = GObject.registerClass(
    class VocetteIndicator extends PanelMenu.Button {
        _init(actions) {
            super._init(0.5, 'Vocette dictation');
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
            this._menuMeter = new St.Widget({style_class: 'vocette-menu-meter', x_expand: true});
            this._menuFill = new St.Widget({style_class: 'vocette-meter-fill'});
            this._menuMeter.add_child(this._menuFill);
            this._meterItem.add_child(this._menuMeter);
            this.menu.addMenuItem(this._meterItem);
            this.menu.addMenuItem(new PopupMenu.PopupSeparatorMenuItem());

            this._toggleItem = this.menu.addAction('Start dictation', () => actions.toggle());
            this._stopItem = this.menu.addAction('Stop dictation', () => actions.stop());
            this._testItem = this.menu.addAction('Test microphone', () => actions.toggleTest());
            this.menu.addMenuItem(new PopupMenu.PopupSeparatorMenuItem());

            this._modelMenu = new PopupMenu.PopupSubMenuMenuItem('Model');
            this._languageMenu = new PopupMenu.PopupSubMenuMenuItem('Language');
            this._choiceItems = {model: [], language: []};
            for (const [key, menu, choices] of [['model', this._modelMenu, Choices.MODELS],
                ['language', this._languageMenu, Choices.LANGUAGES]]) {
                for (const [value, label] of choices) {
                    const item = menu.menu.addAction(label, () => actions.choose(key, value));
                    this._choiceItems[key].push([value, item]);
                }
                this.menu.addMenuItem(menu);
            }
            this.menu.addMenuItem(new PopupMenu.PopupSeparatorMenuItem());
            this.menu.addAction('Preferences', () => actions.openPreferences());
        }

        // `view` is what describeState() made of the service's state.
        showState(view) {
            this._icon.icon_name = view.icon;
            this._detail.label.text = view.text;
            this._meterItem.visible = view.meter;
            this._panelMeter.visible = view.meter;
            if (!view.meter)
                this.showLevel(0);
            this._toggleItem.label.text = view.dictating ? 'Finish dictation' : 'Start dictation';
            this._stopItem.setSensitive(view.dictating || view.testing);
            this._testItem.label.text = view.testing ? 'Stop microphone test' : 'Test microphone';
        }

        showLevel(level) {
            const clamped = Math.max(0, Math.min(1, Number.isFinite(level) ? level : 0));
            this._panelFill.height = Math.round(clamped * this._panelMeter.height);
            this._panelFill.y = this._panelMeter.height - this._panelFill.height;
            this._panelFill.width = this._panelMeter.width;
            this._menuFill.width = Math.round(clamped * this._menuMeter.width);
            this._menuFill.height = this._menuMeter.height;
        }

        // Marks the current values of the service's model and language; null when
        // the service's settings are not installed (the submenus are hidden).
        showChoices(values) {
            this._modelMenu.visible = values !== null;
            this._languageMenu.visible = values !== null;
            if (values === null)
                return;
            for (const key of ['model', 'language']) {
                for (const [value, item] of this._choiceItems[key])
                    item.setOrnament(value === values[key] ? PopupMenu.Ornament.DOT : unchosenOrnament(PopupMenu));
            }
            this._modelMenu.label.text = `Model: ${Choices.choiceLabel(Choices.MODELS, values.model)}`;
            this._languageMenu.label.text =
                `Language: ${Choices.choiceLabel(Choices.LANGUAGES, values.language)}`;
        }
    });
    return IndicatorClass;
}

export function createIndicator(shell, actions) {
    const Indicator = indicatorClass(shell);
    return new Indicator(actions);
}
