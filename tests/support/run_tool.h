// SPDX-License-Identifier: GPL-3.0-or-later
// Runs a helper tool from PATH (espeak-ng, sox, pw-cli, ...) to completion with this
// process's environment. Programs under test go through run_captured instead, which
// controls their whole environment and reports how they ended.
#pragma once

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace vocette::test {

struct ToolOutput {
  std::string out;
  std::string err;
};

// The tool's standard output and error when it exits with status 0; otherwise why not
// ("<tool> failed: <its standard error>"). Standard input is /dev/null.
std::expected<ToolOutput, std::string> run_tool(const std::vector<std::string>& argv);

// Why a harness needing these tools cannot run here ("<tool> is not installed ..." for
// the first one missing from PATH), or nothing.
std::optional<std::string> missing_tool(std::initializer_list<const char*> programs);

}  // namespace vocette::test
