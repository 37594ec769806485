// SPDX-License-Identifier: GPL-3.0-or-later
#include "glib_log_watch.h"

#include <glib.h>

#include <mutex>
#include <vector>

namespace vocette::test {
namespace {

// Puts a hook in front of GLib's default log writer that keeps a copy of each warning, critical
// and error for problems() to return. The list belongs to the process and not to a watch, so
// constructing another watch also empties what an earlier one would report. The mutex guards it
// because messages may come from any thread.
std::mutex recorded_mutex;
std::vector<std::string> recorded;

GLogWriterOutput record_and_write(GLogLevelFlags level, const GLogField* fields, gsize n_fields,
                                  gpointer user_data) {
  // The level is a bit set that can carry flags such as G_LOG_FLAG_FATAL, hence the masks rather
  // than equality.
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
    std::string domain;
    std::string message;
    for (gsize i = 0; i < n_fields; ++i) {
      const std::string_view key = fields[i].key;
      if (fields[i].length >= 0) continue;  // binary fields carry nothing readable
      const char* value = static_cast<const char*>(fields[i].value);
      if (key == "GLIB_DOMAIN") domain = value;
      if (key == "MESSAGE") message = value;
    }
    std::lock_guard lock(recorded_mutex);
    const char* name = level & G_LOG_LEVEL_ERROR      ? "ERROR "
                       : level & G_LOG_LEVEL_CRITICAL ? "CRITICAL "
                                                      : "WARNING ";
    recorded.push_back(name + domain + ": " + message);
  }
  return g_log_writer_default(level, fields, n_fields, user_data);
}

}  // namespace

GLibLogWatch::GLibLogWatch() {
  static std::once_flag installed;
  // Later watches skip this and just clear the list.
  std::call_once(installed, [] { g_log_set_writer_func(record_and_write, nullptr, nullptr); });
  std::lock_guard lock(recorded_mutex);
  recorded.clear();
}

std::string GLibLogWatch::problems() const {
  std::lock_guard lock(recorded_mutex);
  std::string out;
  for (const auto& line : recorded) out += line + "\n";
  return out;
}

}  // namespace vocette::test
