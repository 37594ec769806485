// SPDX-License-Identifier: GPL-3.0-or-later
// The capture devices PipeWire offers, by the names a person knows them by, found
// through GStreamer's device monitor. The preferences list them with it; the shell
// runs microphones.js (which uses the same function) in a process of its own, so
// GStreamer never blocks or loads into the compositor. No sibling imports: the
// GNOME 43/44 helper script loads this module outside the shell.

// [{node, name}] for each microphone (outputs' monitors left out), node being the
// PipeWire node name the service's "microphone" setting holds.
export function captureDevices(Gst) {
    const devices = [];
    if (!Gst.is_initialized())
        Gst.init(null);
    const monitor = new Gst.DeviceMonitor();
    monitor.add_filter('Audio/Source', null);
    if (!monitor.start())
        return devices;
    for (const device of monitor.get_devices()) {
        const node = device.get_properties()?.get_string('node.name') ?? null;
        if (!node || node.endsWith('.monitor') || devices.some(d => d.node === node))
            continue;
        devices.push({node, name: device.get_display_name() || node});
    }
    monitor.stop();
    return devices;
}

// The devices as the helper script printed them; [] for anything else.
export function parseDevices(text) {
    let list;
    try {
        list = JSON.parse(text);
    } catch {
        return [];
    }
    return Array.isArray(list)
        ? list.filter(d => typeof d?.node === 'string' && typeof d?.name === 'string')
        : [];
}

// Runs the helper (`argv`: gjs's arguments after the program) and resolves with
// its devices, or [] when it cannot run. Never blocks the caller's main loop.
export function readCaptureDevices({Gio, GLib}, argv) {
    const gjs = GLib.find_program_in_path('gjs');
    if (!gjs || !argv)
        return Promise.resolve([]);
    return new Promise(resolve => {
        try {
            const proc = Gio.Subprocess.new([gjs, ...argv],
                Gio.SubprocessFlags.STDOUT_PIPE | Gio.SubprocessFlags.STDERR_SILENCE);
            proc.communicate_utf8_async(null, null, (p, result) => {
                try {
                    const [, out] = p.communicate_utf8_finish(result);
                    resolve(p.get_successful() ? parseDevices(out) : []);
                } catch {
                    resolve([]);
                }
            });
        } catch {
            resolve([]);
        }
    });
}
