// SPDX-License-Identifier: GPL-3.0-or-later
// Dispatch of the bus interface's calls: activity, gating by the shell's owner, replies.
#include <array>
#include <string_view>

#include "service/dictation_service.h"

namespace vocette {
namespace {

// Only the shell's extension may drive dictation.
constexpr std::array<std::string_view, 5> kGated = {"Start", "Stop", "Finish", "Quit",
                                                    "ReportDelivery"};
// Open to every caller on the bus. A method in neither list is answered as unknown, so a new one
// needs an entry here or above as well as its branch below.
constexpr std::array<std::string_view, 4> kOpen = {"StartTest", "StopTest", "GetState",
                                                   "GetDiagnostics"};

bool listed(auto& names, std::string_view method) {
  for (auto name : names)
    if (name == method) return true;
  return false;
}

}  // namespace

void DictationService::handle_method_call(MethodCall& call) {
  // Set before any check, so even a refused call or a GetState postpones the idle exit.
  last_activity_ = now();
  const std::string& method = call.method();
  if (listed(kGated, method)) {
    // An unknown shell owner refuses everyone; without the empty checks, an empty sender would
    // match an empty owner.
    if (shell_owner_.empty() || call.sender().empty() || call.sender() != shell_owner_)
      return call.fail(kAccessDeniedError, kAccessDeniedMessage);
  } else if (!listed(kOpen, method)) {
    return call.fail(kUnknownMethodError, kUnknownMethodMessage);
  }

  // start() and start_test() answer the call themselves, so they must not reach the common reply
  // at the end.
  if (method == "Start") return start(call);
  if (method == "StartTest") return start_test(call);
  if (method == "Stop") {
    stop_activity(true);
  } else if (method == "Finish") {
    finish();
  } else if (method == "Quit") {
    // Replies first, since the loop that serves the call ends next.
    call.reply();
    if (quit_) quit_();
    return;
  } else if (method == "StopTest") {
    stop_activity(false);
  } else if (method == "ReportDelivery") {
    guint32 ticket = 0;
    g_variant_get(call.parameters(), "(u)", &ticket);
    report_delivery(ticket);
  } else if (method == "GetState") {
    return call.reply(g_variant_new("(ss)", state_.c_str(), detail_.c_str()));
  } else if (method == "GetDiagnostics") {
    return call.reply(g_variant_new("(s)", runtime_->measurement_log().report().c_str()));
  }
  call.reply();
}

}  // namespace vocette
