// SPDX-License-Identifier: GPL-3.0-or-later
// The installed GSettings schema compiles strictly and declares every key the
// service reads, with its type and a desktop user's default.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "raii.h"
#include "run_tool.h"
#include "scratch_dir.h"

namespace vocette {
namespace {

namespace fs = std::filesystem;

// Compiles the schema sources into a scratch directory before each test, loads the result through
// GIO and checks it against one table of expected keys. The fixture's setup must succeed before a
// test body runs. One test compares the key names as whole sets, the other takes the table row by
// row for types and defaults, so a key added to the schema needs a row here too.
struct SchemaKey {
  const char* name;
  const char* type;
  const char* default_value;  // GVariant text form
};

constexpr SchemaKey kKeys[] = {
    {"model", "s", "'base'"},
    {"language", "s", "'auto'"},
    {"recognition-backend", "s", "'auto'"},
    {"recognition-threads", "u", "uint32 0"},
    {"tuning-generation", "u", "uint32 0"},
    {"full-tuning-pending", "b", "false"},
    {"live-transcription-mode", "s", "'auto'"},
    {"live-transcription", "b", "false"},
    {"speculative-recognition", "b", "true"},
    {"audio-cues", "b", "true"},
    {"microphone", "s", "''"},
    {"noise-reduction", "b", "true"},
    {"automatic-punctuation", "b", "true"},
    {"voice-commands", "b", "true"},
};

class CompiledSchema : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.made()) << scratch_.error();
    const fs::path& dir = scratch_.path();
    auto compiled = test::run_tool(
        {"glib-compile-schemas", "--strict", "--targetdir=" + dir.string(), SCHEMA_SOURCE_DIR});
    ASSERT_TRUE(compiled) << compiled.error();
    ASSERT_TRUE(fs::exists(dir / "gschemas.compiled"));

    GErrorSlot error;
    // With no parent source, a copy of the schema installed on the machine cannot satisfy the
    // lookup below.
    source_ = g_settings_schema_source_new_from_directory(dir.c_str(), nullptr, FALSE, error.out());
    ASSERT_TRUE(source_) << error.message();
    schema_.reset(g_settings_schema_source_lookup(source_, "com.brenvik.vocette", FALSE));
    ASSERT_TRUE(schema_);
  }
  void TearDown() override {
    schema_.reset();
    // TearDown also runs after a failed assertion in SetUp, when the source may still be null.
    if (source_) g_settings_schema_source_unref(source_);
  }

  test::ScratchDir scratch_{"vocette-schema"};
  GSettingsSchemaSource* source_ = nullptr;
  GSettingsSchemaPtr schema_;
};

TEST_F(CompiledSchema, DeclaresExactlyTheServiceKeys) {
  EXPECT_STREQ(g_settings_schema_get_path(schema_.get()), "/com/brenvik/vocette/");
  std::set<std::string> declared;
  gchar** keys = g_settings_schema_list_keys(schema_.get());
  for (gchar** k = keys; *k; ++k) declared.insert(*k);
  g_strfreev(keys);
  std::set<std::string> expected;
  for (const auto& key : kKeys) expected.insert(key.name);
  // Set equality fails for an undeclared key and for one the table lacks.
  EXPECT_EQ(declared, expected);
}

TEST_F(CompiledSchema, KeyTypesAndDefaults) {
  for (const auto& key : kKeys) {
    SCOPED_TRACE(key.name);
    // GLib aborts the process when asked for a key the schema lacks, so a missing one is reported
    // here and the remaining rows still run.
    if (!g_settings_schema_has_key(schema_.get(), key.name)) {
      ADD_FAILURE() << "missing";
      continue;
    }
    GSettingsSchemaKey* k = g_settings_schema_get_key(schema_.get(), key.name);
    EXPECT_STREQ(g_variant_type_peek_string(g_settings_schema_key_get_value_type(k)), key.type);
    GVariantPtr value(g_settings_schema_key_get_default_value(k));
    // TRUE adds type annotations: an unsigned zero prints as "uint32 0", not "0".
    GCharPtr<> text(g_variant_print(value.get(), TRUE));
    EXPECT_STREQ(text.get(), key.default_value);
    // Released last because the type string compared above is borrowed from the key.
    g_settings_schema_key_unref(k);
  }
}

}  // namespace
}  // namespace vocette
