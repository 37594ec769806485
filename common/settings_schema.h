// SPDX-License-Identifier: GPL-3.0-or-later
// Where the service's settings schema is found: first where GSettings itself looks
// (GSETTINGS_SCHEMA_DIR, then the XDG data directories), then in the schema directory of
// the prefix this program was configured for, so that an install into a staging prefix
// or /usr/local works without any environment variable.
#pragma once

#include <optional>
#include <string>

#include "raii.h"

namespace vocette {

inline constexpr const char* kSchemaId = "com.brenvik.vocette";

struct FoundSchema {
  GSettingsSchemaPtr schema;
  // The prefix's directory when only it holds the schema; `gsettings` then needs it.
  std::optional<std::string> own_directory;
};

// The compiled schema, or nothing. `prefix_directory` is the configured prefix's
// share/glib-2.0/schemas.
std::optional<FoundSchema> find_settings_schema(const std::string& prefix_directory);

// The gsettings command line that reaches the schema found: "gsettings", or
// "gsettings --schemadir DIR" when only the prefix holds it.
std::string gsettings_command(const FoundSchema& found);

// "glib-compile-schemas DIR": what makes a schema installed in `directory` usable; with
// "sudo " before it when this user may not write there.
std::string compile_schemas_command(const std::string& directory);

}  // namespace vocette
