// SPDX-License-Identifier: GPL-3.0-or-later
#include "terminal_printer.h"

#include <glib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "fd_io.h"

namespace vocette::dictate {
namespace {

// Keeps a rewritable live line and ordinary output from mixing on one terminal. The last partial
// text is remembered, so a progress sentence can erase it, print itself on the error descriptor
// and draw it again below. Final text and reports erase it for good. When live_in_place_ is false,
// partial_shown_ stays false and no escape codes are written.
constexpr std::string_view kEraseLine = "\r\033[K";
constexpr std::string_view kDim = "\033[2m";
constexpr std::string_view kNormal = "\033[0m";

// The end of `text` that fits on one line of the terminal, since only the last line of
// a wrapped one could be erased.
std::string fitting_tail(int fd, const std::string& text) {
  winsize size{};
  // Without a usable width the text goes out whole.
  if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col < 8) return text;
  const glong room = size.ws_col - 1;
  const glong length = g_utf8_strlen(text.c_str(), -1);
  if (length <= room) return text;
  // With 80 columns room is 79; a text of 100 characters skips 22 and keeps the last 78, and the
  // ellipsis makes 79.
  return "\u2026" + std::string(g_utf8_offset_to_pointer(text.c_str(), length - (room - 1)));
}

}  // namespace

std::string describe_state(std::string_view state, std::string_view detail) {
  // "countdown:full:60" is meant for the shell's own rendering.
  constexpr std::string_view kCountdown = "countdown:";
  if (state == "calibrating" && detail.starts_with(kCountdown)) {
    std::string_view rest = detail.substr(kCountdown.size());
    const auto colon = rest.find(':');
    if (colon != std::string_view::npos) {
      // "countdown:full:60" becomes "calibrating: measuring this computer's speed (full tuning),
      // 60 s left"; without a second colon the raw detail is shown below.
      return std::string(state) + ": measuring this computer's speed (" +
             std::string(rest.substr(0, colon)) + " tuning), " +
             std::string(rest.substr(colon + 1)) + " s left";
    }
  }
  return std::string(state) + ": " + std::string(detail);
}

TerminalPrinter::TerminalPrinter(int out_fd, int err_fd, bool live_in_place)
    : out_fd_(out_fd), err_fd_(err_fd), live_in_place_(live_in_place) {}

// A closed reader (EPIPE, SIGPIPE being ignored) only means nobody is looking.
void TerminalPrinter::write_out(std::string_view text) {
  (void)write_all(out_fd_, text);
}
void TerminalPrinter::write_err(std::string_view text) {
  (void)write_all(err_fd_, text);
}

void TerminalPrinter::hide_partial() {
  if (partial_shown_) write_out(kEraseLine);
}

void TerminalPrinter::show_partial() {
  if (!partial_shown_) return;
  // Erasing and redrawing go out as one string.
  std::string line(kEraseLine);
  line += kDim;
  line += fitting_tail(out_fd_, partial_);
  line += kNormal;
  write_out(line);
}

void TerminalPrinter::progress(std::string_view sentence) {
  hide_partial();
  write_err(std::string(sentence) + "\n");
  show_partial();
}

void TerminalPrinter::partial(std::string_view text) {
  if (!live_in_place_) {
    write_out("\u2026 " + std::string(text) + "\n");
    return;
  }
  partial_ = text;
  partial_shown_ = true;
  show_partial();
}

void TerminalPrinter::final_text(std::string_view text) {
  hide_partial();
  partial_shown_ = false;
  partial_.clear();
  write_out(std::string(text) + "\n");
}

void TerminalPrinter::report(std::string_view text) {
  hide_partial();
  // The stored text may stay, since nothing draws it until the next partial replaces it.
  partial_shown_ = false;
  write_out(text);
}

}  // namespace vocette::dictate
