// SPDX-License-Identifier: GPL-3.0-or-later
// Recognition results become Transcript signals; final ones are announced with a
// DeliveryTicket that the shell confirms once it has typed the text.
#include "service/dictation_service.h"
#include "service/status.h"

namespace vocette {

void DictationService::on_result(RuntimeEvent::Result& result) {
  const Generation g = result.generation;
  if (!current(g)) return;
  // The recognition thread has put the text through the text stage.
  const std::string& text = result.text;
  if (result.partial) {
    if (!text.empty() && runtime_->accepts_partial(g, result.sequence))
      emit_signal(connection_.get(), "Transcript", g_variant_new("(sb)", text.c_str(), FALSE));
    return;
  }

  runtime_->settle_final(g);
  if (!text.empty()) {
    runtime_->measurement_log().register_delivery(result.ticket, result.instant);
    {
      // Levels leave from the capture's thread; none may come between a ticket and its text.
      const auto pause = levels_->hold();
      emit_signal(connection_.get(), "DeliveryTicket", g_variant_new("(u)", result.ticket));
      emit_signal(connection_.get(), "Transcript", g_variant_new("(sb)", text.c_str(), TRUE));
    }
  }
  if (result.stop)
    stop_activity(true);
  else
    follow_up_final(g, !text.empty());
  // Said in the detail of whatever state the final left, unless that is an error's.
  if (!result.notice.empty() && state_ != status::kError) set_state(state_, result.notice);
}

void DictationService::report_delivery(std::uint32_t ticket) {
  runtime_->measurement_log().report_delivery(ticket, now());
}

}  // namespace vocette
