// SPDX-License-Identifier: GPL-3.0-or-later
// The dictation service on the session bus: asynchronous calls (a call may
// start the service through bus activation), its signals, and whether it is on
// the bus. Gio and GLib are handed in, so the same code serves both import styles.

const NAME = 'com.brenvik.Vocette';
const PATH = '/com/brenvik/Vocette';
const IFACE = 'com.brenvik.Vocette';
const CALL_TIMEOUT_MS = 30000;

// Whether a call's error says the bus could not start the service at all.
export function isServiceMissing(Gio, error) {
    return [Gio.DBusError.SERVICE_UNKNOWN, Gio.DBusError.SPAWN_CHILD_EXITED,
        Gio.DBusError.SPAWN_EXEC_FAILED, Gio.DBusError.SPAWN_SERVICE_NOT_FOUND,
        Gio.DBusError.NAME_HAS_NO_OWNER].some(code => error?.matches?.(Gio.DBusError, code));
}

export class ServiceClient {
    // `handlers`: onSignal(name, params), onAppeared(), onVanished(), each optional.
    constructor({Gio, GLib}, handlers) {
        this._Gio = Gio;
        this._GLib = GLib;
        this._handlers = handlers;
        this._connection = Gio.DBus.session;
        this._owner = null;
        this._cancellable = new Gio.Cancellable();
        // Subscribed by the well-known name, so the first signals of a service that
        // activation has just started are not missed before the watch reports it.
        this._subscription = this._connection.signal_subscribe(NAME, IFACE, null, PATH, null,
            Gio.DBusSignalFlags.NONE, (_c, sender, _p, _i, signal, params) => {
                // Once the owner is known, nobody else may speak in its name.
                if (this._owner !== null && sender !== this._owner)
                    return;
                this._handlers.onSignal?.(signal, params);
            });
        this._watch = Gio.bus_watch_name_on_connection(this._connection, NAME,
            Gio.BusNameWatcherFlags.NONE,
            (_c, _name, owner) => {
                this._owner = owner;
                this._handlers.onAppeared?.();
            },
            () => {
                const was = this._owner;
                this._owner = null;
                if (was !== null)
                    this._handlers.onVanished?.();
            });
    }

    get running() {
        return this._owner !== null;
    }

    // Calls `method`; resolves with the reply's unpacked values, rejects with the
    // error as the service words it. Never blocks the shell's main loop.
    // A `detached` call outlives this client (the Stop sent while disabling).
    call(method, params = null, replyType = null, {detached = false} = {}) {
        const Gio = this._Gio, GLib = this._GLib;
        return new Promise((resolve, reject) => {
            this._connection.call(NAME, PATH, IFACE, method, params,
                replyType ? new GLib.VariantType(replyType) : null,
                Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, detached ? null : this._cancellable,
                (connection, result) => {
                    try {
                        resolve(connection.call_finish(result).deepUnpack());
                    } catch (e) {
                        if (e instanceof GLib.Error)
                            Gio.DBusError.strip_remote_error(e);
                        reject(e);
                    }
                });
        });
    }

    destroy() {
        this._cancellable.cancel();
        if (this._subscription) {
            this._connection.signal_unsubscribe(this._subscription);
            this._subscription = 0;
        }
        if (this._watch) {
            this._Gio.bus_unwatch_name(this._watch);
            this._watch = 0;
        }
        this._handlers = {};
    }
}
