// SPDX-License-Identifier: GPL-3.0-or-later
// The peak memory figure that recognition answers carry.
#pragma once

namespace vocette::reference {

// VmHWM of this process in MiB, 0 if it cannot be read.
double peak_rss_mib();

}  // namespace vocette::reference
