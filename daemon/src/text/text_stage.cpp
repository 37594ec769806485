// SPDX-License-Identifier: GPL-3.0-or-later
#include "text/text_stage.h"

#include <utility>

#include "text/transcript_text.h"

namespace vocette {

std::string TextStage::convert(std::string cleaned, std::string_view language) {
  if (cleaned.empty()) return cleaned;  // never loads OpenCC
  // Opened again only when the language asks for another conversion.
  if (!opened_for_ ||
      script_conversion_config(*opened_for_) != script_conversion_config(language)) {
    // Reached on the first text and when the conversion changes: "zh" to "zh-CN" keeps the
    // converter, "zh" to "zh-TW" closes it.
    if (converter_) converter_->close();
    converter_.reset();
    auto opened = open_script_converter(language, library_names_);
    // Recorded before the outcome is checked, so a failed opening is not repeated for every text,
    // only after release() or a change of conversion.
    opened_for_ = std::string(language);
    if (!opened) {
      if (!told_ && failure_.empty()) failure_ = opened.error();
      return cleaned;
    }
    converter_ = std::move(*opened);
  }
  // Empty when the language needs no conversion or when an earlier opening failed.
  if (!converter_) return cleaned;
  auto converted = convert_script(*converter_, cleaned);
  if (!converted) {
    // The first reason is kept until a final reports it; once told, later failures leave no
    // reason.
    if (!told_ && failure_.empty()) failure_ = converted.error();
    return cleaned;
  }
  return std::move(*converted);
}

PreparedText TextStage::prepare(std::string_view raw, std::string_view language,
                                const TextOptions& options, bool final) {
  PreparedText out;
  out.text = convert(clean_transcript(raw), language);
  if (!options.punctuation) {
    std::string stripped = strip_punctuation(out.text);
    // A mark between blanks or at an end leaves a blank the cleanup would not have left.
    out.text = stripped.size() == out.text.size() ? std::move(stripped) : tidy_blanks(stripped);
  }
  // A partial returns here, leaving any failure stored for the next final to report.
  if (!final) return out;
  auto command = apply_voice_command(out.text, options.voice_commands);
  out.text = std::move(command.text);
  out.stop = command.stop;
  if (!failure_.empty()) {
    out.notice = std::string(kScriptNotConverted) + " (" + failure_ + ")";
    failure_.clear();
    told_ = true;
  }
  return out;
}

void TextStage::release() noexcept {
  if (converter_) converter_->close();
  converter_.reset();
  // Forgetting the language makes the next non-empty text go through open_script_converter again.
  opened_for_.reset();
  failure_.clear();
  told_ = false;
}

}  // namespace vocette
