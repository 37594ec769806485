// SPDX-License-Identifier: GPL-3.0-or-later
// Owning handles for GLib objects and POSIX descriptors, so that no caller frees by hand.
#pragma once

#include <gio/gio.h>
#include <glib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "fd_io.h"  // UniqueFd

namespace vocette {

// Ties GLib references and allocations to C++ scope through small deleters and unique_ptr aliases.
// A handle takes over a reference the caller already owns and adds none, and unique_ptr skips the
// deleter for null. GErrorSlot works the other way round: a GLib call writes the error into it,
// and its destructor frees what was written.
struct GObjectUnref {
  void operator()(gpointer p) const noexcept { g_object_unref(p); }
};
struct GFree {
  void operator()(gpointer p) const noexcept { g_free(p); }
};
struct GErrorFree {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
// A floating variant counts as owned here; if a later call sinks it, release the handle first or
// the reference is dropped twice.
struct GVariantUnref {
  void operator()(GVariant* v) const noexcept { g_variant_unref(v); }
};
struct GRegexUnref {
  void operator()(GRegex* r) const noexcept { g_regex_unref(r); }
};
// The match info does not copy the subject string, which must stay alive while matches are read.
struct GMatchInfoFree {
  void operator()(GMatchInfo* m) const noexcept { g_match_info_free(m); }
};
struct GMainLoopUnref {
  void operator()(GMainLoop* l) const noexcept { g_main_loop_unref(l); }
};
struct GMainContextUnref {
  void operator()(GMainContext* c) const noexcept { g_main_context_unref(c); }
};
// Drops a reference only: a source attached to a context stays attached until it is destroyed.
struct GSourceUnref {
  void operator()(GSource* s) const noexcept { g_source_unref(s); }
};
struct GChecksumFree {
  void operator()(GChecksum* c) const noexcept { g_checksum_free(c); }
};
struct GSettingsSchemaSourceUnref {
  void operator()(GSettingsSchemaSource* s) const noexcept { g_settings_schema_source_unref(s); }
};
struct GSettingsSchemaUnref {
  void operator()(GSettingsSchema* s) const noexcept { g_settings_schema_unref(s); }
};

// T must be a GObject type, since the one deleter takes an untyped pointer.
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
template <typename T = char>
using GCharPtr = std::unique_ptr<T, GFree>;
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;
using GRegexPtr = std::unique_ptr<GRegex, GRegexUnref>;
using GMatchInfoPtr = std::unique_ptr<GMatchInfo, GMatchInfoFree>;
using GMainLoopPtr = std::unique_ptr<GMainLoop, GMainLoopUnref>;
using GMainContextPtr = std::unique_ptr<GMainContext, GMainContextUnref>;
using GSourcePtr = std::unique_ptr<GSource, GSourceUnref>;
using GChecksumPtr = std::unique_ptr<GChecksum, GChecksumFree>;
using GSettingsSchemaPtr = std::unique_ptr<GSettingsSchema, GSettingsSchemaUnref>;
using GSettingsSchemaSourcePtr = std::unique_ptr<GSettingsSchemaSource, GSettingsSchemaSourceUnref>;

// Collects a GError out-parameter: `call(..., err.out())`.
class GErrorSlot {
 public:
  // GLib expects a null error on entry and this does not clear an earlier one, so a slot that
  // holds an error must not be passed again.
  GError** out() noexcept { return &error_; }
  explicit operator bool() const noexcept { return error_ != nullptr; }
  const GError* get() const noexcept { return error_; }
  // Returns a copy, which outlives the slot.
  std::string message() const { return error_ ? error_->message : std::string(); }
  ~GErrorSlot() {
    if (error_) g_error_free(error_);
  }
  GErrorSlot() = default;
  // A copy would free the same error twice.
  GErrorSlot(const GErrorSlot&) = delete;
  GErrorSlot& operator=(const GErrorSlot&) = delete;

 private:
  GError* error_ = nullptr;
};

}  // namespace vocette
