// SPDX-License-Identifier: GPL-3.0-or-later
#include "run_tool.h"

#include <glib.h>

#include "raii.h"

namespace vocette::test {

// Runs a tool synchronously and turns its result into either both captured texts or one error
// message that starts with the tool's name. missing_tool lets a caller check PATH beforehand.
std::expected<ToolOutput, std::string> run_tool(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(std::string("no tool to run"));
  std::vector<char*> args;
  // These pointers borrow argv's strings, which outlive the blocking call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GErrorSlot error;
  const gboolean ok = g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                   nullptr, &out, &err, &status, error.out());
  // Owned before the first check, so each return below frees both texts.
  GCharPtr<char> out_text(out);
  GCharPtr<char> err_text(err);
  if (!ok) return std::unexpected(argv.front() + ": " + error.message());
  ToolOutput output{out_text ? out_text.get() : "", err_text ? err_text.get() : ""};
  // A successful spawn says nothing of how the tool ended; a nonzero exit or a fatal signal shows
  // up here.
  if (!g_spawn_check_wait_status(status, nullptr)) {
    return std::unexpected(argv.front() + " failed: " + output.err);
  }
  return output;
}

std::optional<std::string> missing_tool(std::initializer_list<const char*> programs) {
  for (const char* program : programs) {
    if (!GCharPtr<char>(g_find_program_in_path(program))) {
      return std::string(program) + " is not installed (scripts/setup installs it)";
    }
  }
  return std::nullopt;
}

}  // namespace vocette::test
