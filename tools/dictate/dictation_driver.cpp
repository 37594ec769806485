// SPDX-License-Identifier: GPL-3.0-or-later
#include "dictation_driver.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cerrno>

#include "latency_report.h"
#include "paths.h"

namespace vocette::dictate {
namespace {

// Drives one dictation over D-Bus from a single main-context loop. run() takes a first diagnostic
// report, subscribes to the service's signals, sends Start and then iterates until the outcome is
// set, the user must leave, or the service or the connection is gone. Signals, replies, standard
// input and interrupts arrive as callbacks in that loop and change the shared state: outcome_,
// end_state_ and the flags of what was sent. The end needs both an accepted Start and an "idle" or
// "error" state, in either order. A second report then yields the latency table.
constexpr int kCallTimeoutMs = 10000;

// The failures that a missing or unsuitable worker causes.
bool worker_failure(const std::string& detail) {
  return detail == "The recognition worker could not be started" ||
         detail == "Speech recognition failed";
}

bool cancelled(const GError* error) {
  return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// The service's own text of a refusal, without GDBus's remote-error wrapping.
std::string refusal_text(GError* error) {
  // Stripping rewrites the message in place, which is why the error is not const:
  // "GDBus.Error:some.Name: Busy" becomes "Busy", and "Busy." is returned.
  if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
  std::string text = error->message;
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

}  // namespace

DictationDriver::DictationDriver(BusSession& session, TerminalPrinter& printer,
                                 Interrupts& interrupts, std::string gsettings)
    : session_(session),
      printer_(printer),
      interrupts_(interrupts),
      gsettings_(std::move(gsettings)),
      cancellable_(g_cancellable_new()) {}

DictationDriver::~DictationDriver() {
  // Replies still on their way find the call cancelled and leave this object alone.
  g_cancellable_cancel(cancellable_.get());
  // The sources, the subscription and the interrupt handler all hold a bare pointer to this
  // object, so each must be gone before it is.
  if (stdin_watch_) g_source_remove(stdin_watch_);
  if (subscription_) g_dbus_connection_signal_unsubscribe(session_.connection(), subscription_);
  interrupts_.on_signal(nullptr);
}

std::optional<std::vector<nlohmann::json>> DictationDriver::measurements(std::string* why) {
  GErrorSlot error;
  // This call blocks without dispatching the default main context, so no signal callback runs in
  // the middle of it. `why` is written only on failure.
  GVariantPtr reply(g_dbus_connection_call_sync(
      session_.connection(), kBusName, kObjectPath, kInterfaceName, "GetDiagnostics", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr,
      error.out()));
  if (!reply) {
    *why = "the service did not give its diagnostic report (" + error.message() + ")";
    return std::nullopt;
  }
  const char* text = nullptr;
  // "&s" borrows the string from `reply`, so it must be parsed while the reply is alive.
  g_variant_get(reply.get(), "(&s)", &text);
  auto parsed = report_measurements(text);
  if (!parsed) {
    *why = "the service's diagnostic report is unreadable";
    return std::nullopt;
  }
  return std::move(*parsed);
}

int DictationDriver::run() {
  // Recognitions of earlier dictations stay out of this one's table.
  std::string why;
  before_ = measurements(&why);
  if (!before_) printer_.progress("There will be no latency table: " + why + ".");

  // Subscribed before Start is sent, so that even the first state change is seen. The sender is
  // left open here and checked in on_signal().
  subscription_ = g_dbus_connection_signal_subscribe(
      session_.connection(), nullptr, kInterfaceName, nullptr, kObjectPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &DictationDriver::on_signal, this, nullptr);
  interrupts_.on_signal([this] { on_interrupt(); });
  start();

  // Each iteration blocks until some source is ready; whatever can change these conditions is
  // itself dispatched from this context.
  while (outcome_ == Outcome::Running && !interrupts_.must_leave() && !session_.service_left() &&
         !session_.connection_closed())
    g_main_context_iteration(nullptr, TRUE);
  printer_.drop_partial();

  if (interrupts_.must_leave()) {
    printer_.error("Interrupted; the dictation was not finished.");
    return 1;
  }
  // on_start_reply() has already printed the reason.
  if (outcome_ == Outcome::Failed) return 1;
  if (session_.connection_closed()) {
    printer_.error("The connection to the bus closed during the dictation.");
    return 1;
  }
  // With the other causes handled above, an outcome still Running means the loop ended because the
  // service left.
  if (outcome_ != Outcome::Ended) {
    printer_.error("The Vocette service left the bus during the dictation.");
    return 1;
  }
  print_latency();
  // A dictation that ended in "error" still gets its latency table, but the exit status tells a
  // caller that it failed.
  return end_state_ == "error" ? 1 : 0;
}

void DictationDriver::start() {
  g_dbus_connection_call(session_.connection(), kBusName, kObjectPath, kInterfaceName, "Start",
                         nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs,
                         cancellable_.get(), &DictationDriver::on_start_reply, this);
}

void DictationDriver::call(const char* method, GVariant* args) {
  // A floating `args`, as g_variant_new() returns it, is taken over by this call, so callers do
  // not free it.
  g_dbus_connection_call(session_.connection(), kBusName, kObjectPath, kInterfaceName, method, args,
                         nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs,
                         cancellable_.get(), &DictationDriver::on_plain_reply, this);
}

void DictationDriver::finish() {
  // Finish is sent at most once and not after Stop. The reverse is allowed: Ctrl-C after Enter
  // still sends Stop.
  if (finish_sent_ || stop_sent_ || outcome_ != Outcome::Running) return;
  finish_sent_ = true;
  call("Finish", nullptr);
}

void DictationDriver::stop() {
  if (stop_sent_ || outcome_ != Outcome::Running) return;
  stop_sent_ = true;
  call("Stop", nullptr);
}

void DictationDriver::on_interrupt() {
  // On the second Ctrl-C or a termination request nothing more is sent; the loop in run() sees
  // must_leave() and ends.
  if (interrupts_.must_leave()) return;
  printer_.progress("Stopping the dictation; press Ctrl-C again to quit at once.");
  stop();
}

void DictationDriver::on_start_reply(GObject* source, GAsyncResult* result, gpointer self) {
  GErrorSlot error;
  GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
  // A cancelled call means the destructor has run, so `self` may not be touched before this check.
  if (cancelled(error.get())) return;
  auto* driver = static_cast<DictationDriver*>(self);
  if (!reply) {
    driver->printer_.error("Vocette did not start the dictation: " +
                           refusal_text(const_cast<GError*>(error.get())));
    driver->outcome_ = Outcome::Failed;
    return;
  }
  driver->start_accepted_ = true;
  // If standard input was closed by whoever started the program, there is nothing to watch.
  if (fcntl(STDIN_FILENO, F_GETFD) != -1) {
    driver->stdin_watch_ =
        g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                      &DictationDriver::on_stdin, driver);
  }
  // The final state can overtake the reply to Start. handle_state() then only recorded it, and the
  // dictation is ended here; otherwise run() would go on waiting.
  if (!driver->end_state_.empty()) driver->outcome_ = Outcome::Ended;
}

void DictationDriver::on_plain_reply(GObject* source, GAsyncResult* result, gpointer) {
  // Finish, Stop and ReportDelivery answer with nothing worth showing; a lost service
  // shows up through the name watch.
  GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
}

// Input without a newline is read and thrown away: "abc" keeps the watch, "abc" with Enter
// finishes. When it finishes, stdin_watch_ is cleared because the return value removes the source,
// and the destructor must not remove it again.
gboolean DictationDriver::on_stdin(gint fd, GIOCondition, gpointer self) {
  auto* driver = static_cast<DictationDriver*>(self);
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
  const bool line = n > 0 && std::string_view(buffer, static_cast<std::size_t>(n)).contains('\n');
  if (n > 0 && !line) return G_SOURCE_CONTINUE;
  // Enter, the end of input or an unreadable input all finish.
  driver->stdin_watch_ = 0;
  driver->finish();
  return G_SOURCE_REMOVE;
}

void DictationDriver::on_signal(GDBusConnection*, const char* sender, const char*, const char*,
                                const char* name, GVariant* args, gpointer self) {
  auto* driver = static_cast<DictationDriver*>(self);
  // Any program on the bus can emit a signal with this interface and path; only those of the
  // service's current owner count.
  if (driver->session_.service_owner() != (sender ? sender : "")) return;
  const std::string_view member = name;
  // Returns before the ticket is taken out, so a level update between a ticket and its transcript
  // does not lose the ticket. Ticket 7, LevelChanged, final transcript still reports 7; a
  // StateChanged in between would drop it.
  if (member == "LevelChanged") return;
  // A ticket belongs only to the final transcript right after it.
  std::optional<std::uint32_t> ticket = std::exchange(driver->ticket_, std::nullopt);

  // The type is checked first because g_variant_get() requires a format that matches the value.
  if (member == "DeliveryTicket" && g_variant_is_of_type(args, G_VARIANT_TYPE("(u)"))) {
    guint32 value = 0;
    g_variant_get(args, "(u)", &value);
    driver->ticket_ = value;
  } else if (member == "Transcript" && g_variant_is_of_type(args, G_VARIANT_TYPE("(sb)"))) {
    const char* text = nullptr;
    gboolean final = FALSE;
    g_variant_get(args, "(&sb)", &text, &final);
    if (!final) {
      driver->printer_.partial(text);
    } else {
      driver->printer_.final_text(text);
      // Sent after the text is printed, since the delivery time is meant to cover the printing.
      if (ticket) driver->call("ReportDelivery", g_variant_new("(u)", *ticket));
    }
  } else if (member == "StateChanged" && g_variant_is_of_type(args, G_VARIANT_TYPE("(ss)"))) {
    const char* state = nullptr;
    const char* detail = nullptr;
    g_variant_get(args, "(&s&s)", &state, &detail);
    driver->handle_state(state, detail);
  }
}

void DictationDriver::handle_state(const std::string& state, const std::string& detail) {
  for (const auto& line : narration_.on_state(state, detail)) printer_.progress(line);
  if (state == "error" && worker_failure(detail)) {
    printer_.progress(std::string("Hint: check that a speech recognition worker is installed at ") +
                      paths::kWhisperWorker +
                      ". The reference worker recognises English only, so the \"language\" "
                      "setting must be English (en) or auto: \"" +
                      gsettings_ + " set com.brenvik.vocette language en\".");
  } else if (state == "error" && detail.starts_with("Microphone unavailable")) {
    printer_.progress(
        "Hint: the service records from the default microphone of your PipeWire session (or the "
        "one the \"microphone\" setting names); check that PipeWire runs and a microphone is "
        "connected.");
  }
  // Only the first end state counts; later ones are narrated but change neither the outcome nor
  // the exit status.
  if (outcome_ != Outcome::Running || !end_state_.empty()) return;
  if (state != "idle" && state != "error") return;
  end_state_ = state;
  // A refused Start also says "error"; its reply tells the story.
  if (start_accepted_) outcome_ = Outcome::Ended;
}

void DictationDriver::print_latency() {
  // run() has already said that there will be no table.
  if (!before_) return;
  std::string why;
  auto after = measurements(&why);
  if (!after) {
    printer_.progress("There is no latency table: " + why + ".");
    return;
  }
  printer_.report(latency_table(final_recognitions(measurements_since(*before_, *after))));
}

}  // namespace vocette::dictate
