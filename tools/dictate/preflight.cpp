// SPDX-License-Identifier: GPL-3.0-or-later
#include "preflight.h"

#include <gio/gio.h>

#include <filesystem>

#include "models.h"
#include "paths.h"
#include "raii.h"
#include "settings_schema.h"

namespace vocette::dictate {
namespace {

// Checks in turn the settings schema, the worker program and the model, and returns the first
// problem as a sentence with a remedy. The order matters: the schema is needed to read the "model"
// setting, and the path that setting resolves to decides which worker is looked for. Success
// yields the gsettings command instead.
std::string setting_or(GSettings* settings, const char* key, const char* fallback) {
  GCharPtr<> value(g_settings_get_string(settings, key));
  // An empty setting counts as unset, too.
  return value && *value ? value.get() : fallback;
}

}  // namespace

std::expected<std::string, std::string> check_installation() {
  auto schema = find_settings_schema(paths::kSchemaDir);
  if (!schema) {
    return std::unexpected(
        std::string("The Vocette settings schema (") + kSchemaId +
        ") is not installed. Install Vocette (cmake --install), then compile the schemas with "
        "\"" +
        compile_schemas_command(paths::kSchemaDir) + "\".");
  }
  // The schema found above is passed in directly, because g_settings_new aborts the program when
  // its schema is missing.
  GObjectPtr<GSettings> settings(g_settings_new_full(schema->schema.get(), nullptr, nullptr));
  const std::string model = setting_or(settings.get(), "model", "base");

  // A Parakeet directory is run by its own worker.
  const std::filesystem::path model_path = resolve_model_path(model);
  std::error_code ec;
  const char* worker = std::filesystem::is_directory(model_path, ec) ? paths::kParakeetWorker
                                                                     : paths::kWhisperWorker;
  // Directories usually carry the execute bit as well, so that test alone would accept one.
  if (!g_file_test(worker, G_FILE_TEST_IS_EXECUTABLE) || g_file_test(worker, G_FILE_TEST_IS_DIR)) {
    return std::unexpected(
        std::string("No speech recognition worker is installed at ") + worker +
        ". Install Vocette with its reference worker (cmake option VOCETTE_REFERENCE_WORKER, on "
        "by default) or a Whisper worker.");
  }

  if (!model_installed(model_path)) {
    const ModelDirectories dirs = default_model_directories();
    const std::string entry = model_path.filename().string();
    // vocette-models downloads "ggml-WORD.bin", and Parakeet's ggml file into its directory.
    std::string download;
    if (entry.starts_with("ggml-") && entry.ends_with(".bin")) {
      // Cuts the 5 characters of "ggml-" and the 4 of ".bin": "ggml-base.bin" has 13, so 4 remain
      // from position 5, "base".
      download = "Download it with \"vocette-models install " + entry.substr(5, entry.size() - 9) +
                 "\", put it at ";
    } else if (model == "parakeet") {
      download = "Download it with \"vocette-models install parakeet\", put it at ";
    } else {
      download = "Put the model at ";
    }
    return std::unexpected(
        "The speech model \"" + model + "\" chosen in the \"model\" setting is not installed: " +
        model_path.string() + " is missing or incomplete. " + download +
        (dirs.user / entry).string() + " or " + (dirs.system / entry).string() +
        ", or choose an installed model with \"" + gsettings_command(*schema) + " set " +
        kSchemaId + " model NAME\".");
  }
  return gsettings_command(*schema);
}

}  // namespace vocette::dictate
