// SPDX-License-Identifier: GPL-3.0-or-later
// vocette-diagnostics: fetches the running voice session's diagnostic report,
// checks it, rebuilds it from sanitised measurements and prints it.
#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "bus_names.h"
#include "diagnostics/diagnostics.h"
#include "fd_io.h"
#include "raii.h"
#include "version.h"

namespace {

using vocette::write_all;

// The longest wait for the service's reply, in milliseconds.
constexpr int kCallTimeoutMs = 3000;

// Stands for a missing session bus as well as for any failed call: no owner of the name, an error
// reply or a timeout.
constexpr std::string_view kNoSession =
    "No compatible running voice session. Start dictation, then export before closing it.\n";
constexpr std::string_view kInvalidReport =
    "The voice session returned an invalid diagnostic report.\n";

// Returns the exit status so that main can end with "return fail(...)". A failed write is ignored,
// as there is nowhere left to report it.
int fail(std::string_view message) {
  (void)write_all(STDERR_FILENO, message);
  return 1;
}

// The reply must be a tuple whose first element has a string type.
std::optional<std::string> report_text(GVariant* reply) {
  // The call in main asks GIO for no particular reply type, so the shape has to be checked here
  // before a child is taken.
  if (!g_variant_is_of_type(reply, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(reply) < 1)
    return std::nullopt;
  vocette::GVariantPtr first(g_variant_get_child_value(reply, 0));
  // These are the three types g_variant_get_string accepts; another type would give no string to
  // copy.
  if (!g_variant_is_of_type(first.get(), G_VARIANT_TYPE_STRING) &&
      !g_variant_is_of_type(first.get(), G_VARIANT_TYPE_OBJECT_PATH) &&
      !g_variant_is_of_type(first.get(), G_VARIANT_TYPE_SIGNATURE))
    return std::nullopt;
  gsize length = 0;
  // The text belongs to the variant, so it is copied before "first" goes out of scope.
  const char* text = g_variant_get_string(first.get(), &length);
  return std::string(text, length);
}

constexpr std::string_view kUsageLine = "Usage: vocette-diagnostics [--help] [--version]\n";
constexpr std::string_view kHelp =
    "\n"
    "Prints the diagnostic report of the running Vocette service (the timing figures of its\n"
    "last 100 recognitions) as JSON on standard output. It never starts the service.\n"
    "\n"
    "  --help     show this text\n"
    "  --version  show the version\n"
    "\n"
    "Exit status: 0 with a report; 1 when no service runs or its report is unusable (a\n"
    "sentence on standard error, nothing on standard output); 2 for a wrong command line.\n";

// Run with no argument it exports; "--help" and "--version" answer instead; anything
// else is a wrong command line (status 2). Nothing, or the exit status to end with.
std::optional<int> answer_arguments(int argc, char** argv) {
  // The flags are only noted in the loop and answered after it, so an unknown argument wins
  // wherever it stands: "--help foo" ends with 2, not 0. With both flags given, help wins over
  // version.
  bool help = false;
  bool version = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else {
      (void)write_all(STDERR_FILENO, "vocette-diagnostics: unknown argument \"" + std::string(arg) +
                                         "\".\n" + std::string(kUsageLine));
      return 2;
    }
  }
  if (help) {
    (void)write_all(STDOUT_FILENO, std::string(kUsageLine) + std::string(kHelp));
    return 0;
  }
  if (version) {
    (void)write_all(STDOUT_FILENO, std::string("vocette-diagnostics ") + vocette::kVersion + "\n");
    return 0;
  }
  // No argument was given, so main goes on to the export.
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output must show up as a failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // Answered before the bus is touched, so help and version work without a session.
  if (auto status = answer_arguments(argc, argv)) return *status;

  vocette::GErrorSlot error;
  vocette::GObjectPtr<GDBusConnection> bus(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus) return fail(kNoSession);

  // NO_AUTO_START keeps the bus from launching the service just to answer: a freshly started one
  // would have no measurements of the user's session. The null reply type leaves the check of the
  // reply to report_text.
  vocette::GVariantPtr reply(
      g_dbus_connection_call_sync(bus.get(), vocette::kBusName, vocette::kObjectPath,
                                  vocette::kInterfaceName, "GetDiagnostics", nullptr,
                                  /*reply_type=*/nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                  kCallTimeoutMs, nullptr, error.out()));
  if (!reply) return fail(kNoSession);

  std::optional<std::string> text = report_text(reply.get());
  if (!text) return fail(kInvalidReport);

  // What gets printed is the text validate_report returns, never the one received. Nothing has
  // gone to standard output up to here, so a rejected report leaves it empty.
  auto rebuilt = vocette::validate_report(*text);
  if (!rebuilt) return fail(kInvalidReport);

  rebuilt->push_back('\n');
  // write_all gives 0 on success and otherwise an errno value, which becomes the reason in the
  // message.
  if (const int err = write_all(STDOUT_FILENO, *rebuilt)) {
    return fail(std::string("vocette-diagnostics: cannot write the report: ") + std::strerror(err) +
                "\n");
  }
  return 0;
}
