// SPDX-License-Identifier: GPL-3.0-or-later
// One dictation, driven as the shell drives it: Start, the states and transcripts as
// they come, each final transcript confirmed with ReportDelivery once it is printed,
// Finish on Enter or the end of standard input, Stop on Ctrl-C, and the latency table
// of this dictation's recognitions at the end.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bus_session.h"
#include "interrupts.h"
#include "narration.h"
#include "raii.h"
#include "terminal_printer.h"

namespace vocette::dictate {

class DictationDriver {
 public:
  // `gsettings`: the command line that reaches the service's settings, for hints.
  DictationDriver(BusSession& session, TerminalPrinter& printer, Interrupts& interrupts,
                  std::string gsettings);
  ~DictationDriver();
  DictationDriver(const DictationDriver&) = delete;
  DictationDriver& operator=(const DictationDriver&) = delete;

  // Runs the dictation to its end; the exit status (0 when it ended normally).
  int run();

 private:
  enum class Outcome { Running, Ended, Failed };

  void start();
  void finish();
  void stop();
  void on_interrupt();
  void handle_state(const std::string& state, const std::string& detail);
  void print_latency();
  std::optional<std::vector<nlohmann::json>> measurements(std::string* why);

  static void on_signal(GDBusConnection*, const char* sender, const char*, const char*,
                        const char* name, GVariant* args, gpointer self);
  static void on_start_reply(GObject* source, GAsyncResult* result, gpointer self);
  static void on_plain_reply(GObject* source, GAsyncResult* result, gpointer self);
  static gboolean on_stdin(gint fd, GIOCondition condition, gpointer self);
  void call(const char* method, GVariant* args);

  BusSession& session_;
  TerminalPrinter& printer_;
  Interrupts& interrupts_;
  std::string gsettings_;
  GObjectPtr<GCancellable> cancellable_;
  guint subscription_ = 0;
  guint stdin_watch_ = 0;

  Outcome outcome_ = Outcome::Running;
  bool start_accepted_ = false;
  bool finish_sent_ = false;
  bool stop_sent_ = false;
  // "idle" or "error" once the dictation has ended, possibly before Start's reply.
  std::string end_state_;
  std::optional<std::uint32_t> ticket_;
  std::optional<std::vector<nlohmann::json>> before_;
  Narration narration_;
};

}  // namespace vocette::dictate
