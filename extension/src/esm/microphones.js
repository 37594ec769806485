// SPDX-License-Identifier: GPL-3.0-or-later
// GNOME Shell 45 and later: prints the capture devices as JSON for the shell.
//   gjs -m microphones.js
import Gst from 'gi://Gst?version=1.0';

import {captureDevices} from './lib/captureDevices.js';

print(JSON.stringify(captureDevices(Gst)));
