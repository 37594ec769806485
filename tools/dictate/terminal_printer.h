// SPDX-License-Identifier: GPL-3.0-or-later
// Everything vocette-dictate shows: transcripts and the latency table on standard
// output, progress, states and errors as sentences on standard error. On a terminal the
// live (partial) text is one dimmed line rewritten in place; elsewhere each partial is a
// plain line starting with "… ", so a script can tell it from final text.
#pragma once

#include <string>
#include <string_view>

namespace vocette::dictate {

class TerminalPrinter {
 public:
  // `live_in_place`: standard output is a terminal.
  TerminalPrinter(int out_fd, int err_fd, bool live_in_place);

  void progress(std::string_view sentence);
  void error(std::string_view sentence) { progress(sentence); }
  void partial(std::string_view text);
  void final_text(std::string_view text);
  // A block of lines on standard output (the latency table).
  void report(std::string_view text);
  // Takes live text that no final text replaced off the terminal, at the end.
  void drop_partial() { report({}); }

 private:
  void write_out(std::string_view text);
  void write_err(std::string_view text);
  // Takes a shown partial line off the terminal, for a line of another kind.
  void hide_partial();
  void show_partial();

  int out_fd_;
  int err_fd_;
  bool live_in_place_;
  bool partial_shown_ = false;
  std::string partial_;
};

// "state: detail" for a StateChanged signal, the tuning countdown said in words; without
// its newline.
std::string describe_state(std::string_view state, std::string_view detail);

}  // namespace vocette::dictate
