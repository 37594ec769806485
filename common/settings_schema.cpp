// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings_schema.h"

#include <unistd.h>

#include <filesystem>

namespace vocette {
namespace {

// Quoted only where a shell would split or expand it.
std::string shell_word(const std::string& text) {
  const bool plain = !text.empty() && text.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789/._-+=:@,") == std::string::npos;
  if (plain) return text;
  GCharPtr<> quoted(g_shell_quote(text.c_str()));
  return quoted.get();
}

}  // namespace

std::optional<FoundSchema> find_settings_schema(const std::string& prefix_directory) {
  // The system's sources come first, so the tests' GSETTINGS_SCHEMA_DIR keeps its say.
  if (GSettingsSchemaSource* system = g_settings_schema_source_get_default()) {
    if (GSettingsSchema* schema = g_settings_schema_source_lookup(system, kSchemaId, TRUE))
      return FoundSchema{GSettingsSchemaPtr(schema), std::nullopt};
  }
  // Not trusted: a damaged compiled file must be an error, not a crash.
  GSettingsSchemaSourcePtr own(g_settings_schema_source_new_from_directory(
      prefix_directory.c_str(), nullptr, /*trusted=*/FALSE, nullptr));
  if (!own) return std::nullopt;
  // The schema keeps its source alive.
  GSettingsSchema* schema = g_settings_schema_source_lookup(own.get(), kSchemaId, FALSE);
  if (!schema) return std::nullopt;
  return FoundSchema{GSettingsSchemaPtr(schema), prefix_directory};
}

std::string gsettings_command(const FoundSchema& found) {
  if (!found.own_directory) return "gsettings";
  return "gsettings --schemadir " + shell_word(*found.own_directory);
}

std::string compile_schemas_command(const std::string& directory) {
  // The directory may not exist before the install; its nearest existing parent decides.
  std::filesystem::path place = directory;
  std::error_code ec;
  while (place.has_relative_path() && !std::filesystem::exists(place, ec))
    place = place.parent_path();
  const bool writable = access(place.c_str(), W_OK) == 0;
  return std::string(writable ? "" : "sudo ") + "glib-compile-schemas " + shell_word(directory);
}

}  // namespace vocette
