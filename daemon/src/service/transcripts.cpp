// Recognition results become Transcript signals; final ones are announced with a
// DeliveryTicket that the shell confirms once it has typed the text.
#include "service/dictation_service.h"
#include "service/settings.h"
#include "text/transcript_text.h"

namespace vocette {

void DictationService::on_result(RuntimeEvent::Result& result) {
  const Generation g = result.generation;
  if (!current(g)) return;
  std::string text = std::move(result.text);
  if (!g_settings_get_boolean(settings_.get(), "automatic-punctuation"))
    text = strip_punctuation(text);

  if (result.partial) {
    if (!text.empty() && runtime_->accepts_partial(g, result.sequence))
      emit_signal(connection_.get(), "Transcript", g_variant_new("(sb)", text.c_str(), FALSE));
    return;
  }

  runtime_->settle_final(g);
  const auto outcome =
      apply_voice_command(text, g_settings_get_boolean(settings_.get(), "voice-commands"));
  if (!outcome.text.empty()) {
    runtime_->measurement_log().register_delivery(result.ticket, result.instant);
    {
      // Levels leave from the capture's thread; none may come between a ticket and its text.
      const auto pause = levels_->hold();
      emit_signal(connection_.get(), "DeliveryTicket", g_variant_new("(u)", result.ticket));
      emit_signal(connection_.get(), "Transcript",
                  g_variant_new("(sb)", outcome.text.c_str(), TRUE));
    }
  }
  if (outcome.stop)
    stop_activity(true);
  else
    follow_up_final(g, !outcome.text.empty());
}

void DictationService::report_delivery(std::uint32_t ticket) {
  runtime_->measurement_log().report_delivery(ticket, now());
}

}  // namespace vocette
