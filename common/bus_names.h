// SPDX-License-Identifier: GPL-3.0-or-later
// The bus names the service and every client of it share.
#pragma once

namespace vocette {

inline constexpr const char* kBusName = "com.brenvik.Vocette";
inline constexpr const char* kObjectPath = "/com/brenvik/Vocette";
inline constexpr const char* kInterfaceName = "com.brenvik.Vocette";
// Its owner (the shell extension) is the only caller that drives dictation.
inline constexpr const char* kShellName = "org.gnome.Shell";

}  // namespace vocette
