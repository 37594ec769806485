// SPDX-License-Identifier: GPL-3.0-or-later
#include "service/settings.h"

#include "paths.h"

namespace vocette {
namespace {

// g_settings_get_string returns an allocated copy; the text is copied into the std::string before
// `value` goes out of scope.
std::string read_string(GSettings* settings, const char* key) {
  GCharPtr<> value(g_settings_get_string(settings, key));
  return value ? value.get() : "";
}

// The user's own value of `key` when it has one of `type`.
GVariantPtr user_value(GSettings* settings, const char* key, const GVariantType* type) {
  GVariantPtr value(g_settings_get_user_value(settings, key));
  // A stored value of another type counts as unset, so the callers' typed getters only see a
  // variant they can read.
  if (value && !g_variant_is_of_type(value.get(), type)) value.reset();
  return value;
}

}  // namespace

std::expected<GObjectPtr<GSettings>, std::string> open_settings() {
  auto found = find_settings_schema(paths::kSchemaDir);
  if (!found) return std::unexpected(kSchemaMissing);
  // Built from the schema object just found, not from its name; the two nulls select the default
  // backend and the schema's own path.
  return GObjectPtr<GSettings>(g_settings_new_full(found->schema.get(), nullptr, nullptr));
}

SessionSettings read_session_settings(GSettings* settings) {
  SessionSettings s;
  s.model = read_string(settings, "model");
  if (s.model.empty()) s.model = "base";
  s.language = read_string(settings, "language");
  if (s.language.empty()) s.language = "auto";
  // Unlike model and language, an empty backend is passed on as it is.
  s.recognition_backend = read_string(settings, "recognition-backend");
  s.recognition_threads = g_settings_get_uint(settings, "recognition-threads");
  s.tuning_generation = g_settings_get_uint(settings, "tuning-generation");
  s.full_tuning_pending = g_settings_get_boolean(settings, "full-tuning-pending");
  s.speculative_recognition = g_settings_get_boolean(settings, "speculative-recognition");
  return s;
}

TextOptions text_options(GSettings* settings) {
  // gboolean is an int, and braces refuse the narrowing to bool; the comparison yields a real
  // bool.
  return {.punctuation = g_settings_get_boolean(settings, "automatic-punctuation") != FALSE,
          .voice_commands = g_settings_get_boolean(settings, "voice-commands") != FALSE};
}

std::string live_transcription_mode(GSettings* settings) {
  // Only the user's own value is asked for here. A plain read would return the schema's default
  // and hide the older switch: with the mode unset and "live-transcription" set to false, the
  // result has to be "off".
  if (auto mode = user_value(settings, "live-transcription-mode", G_VARIANT_TYPE_STRING))
    return g_variant_get_string(mode.get(), nullptr);
  if (auto on = user_value(settings, "live-transcription", G_VARIANT_TYPE_BOOLEAN))
    return g_variant_get_boolean(on.get()) ? "on" : "off";
  return read_string(settings, "live-transcription-mode");
}

void record_tuning_finished(GSettings* settings, std::uint32_t tuning_generation) {
  // If a tuning for generation 3 ends when the setting already says 4, the flag stays set for the
  // newer request.
  if (g_settings_get_uint(settings, "tuning-generation") != tuning_generation) return;
  g_settings_set_boolean(settings, "full-tuning-pending", FALSE);
}

CaptureConfig capture_config(GSettings* settings) {
  CaptureConfig config;
  config.microphone = read_string(settings, "microphone");
  config.noise_reduction = g_settings_get_boolean(settings, "noise-reduction");
  return config;
}

}  // namespace vocette
