// SPDX-License-Identifier: GPL-3.0-or-later
// GNOME Shell 43 and 44: prints the capture devices as JSON for the shell.
//   gjs microphones.js EXTENSION_DIR
imports.gi.versions.Gst = '1.0';
imports.searchPath.unshift(ARGV[0]);
print(JSON.stringify(imports.lib.captureDevices.captureDevices(imports.gi.Gst)));
