// SPDX-License-Identifier: GPL-3.0-or-later
// vocette-dictate: dictates once from the terminal, in the shell's place.
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "bus_session.h"
#include "dictation_driver.h"
#include "interrupts.h"
#include "options.h"
#include "preflight.h"
#include "terminal_printer.h"
#include "version.h"

using namespace vocette::dictate;

// Runs one dictation from start to finish and turns its outcome into the exit status. Options are
// parsed first, so help and version work even where nothing is installed; then come the
// installation check, the bus session and the driver. The printer is shared by all these stages.
int main(int argc, char** argv) {
  // A reader that went away must not end the program before it has cleaned up.
  std::signal(SIGPIPE, SIG_IGN);
  TerminalPrinter printer(STDOUT_FILENO, STDERR_FILENO, isatty(STDOUT_FILENO) == 1);

  auto options = parse_options(argc, argv);
  if (!options) {
    printer.error("vocette-dictate: " + options.error());
    std::fputs(kUsageLine, stderr);
    return 2;
  }
  if (options->help) {
    std::fputs(kUsageLine, stdout);
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (options->version) {
    std::printf("vocette-dictate %s\n", vocette::kVersion);
    return 0;
  }
  auto gsettings = check_installation();
  if (!gsettings) {
    printer.error(gsettings.error());
    return 1;
  }

  // Built before the session, so it is destroyed after it.
  Interrupts interrupts;
  auto session = BusSession::open(options->bus_address, printer, interrupts);
  if (!session) {
    printer.error(session.error());
    return 1;
  }
  int status = DictationDriver(**session, printer, interrupts, *gsettings).run();
  // When the interrupts say to leave, the orderly shutdown is skipped; otherwise trouble during
  // shutdown turns even a finished dictation into status 1.
  if (!interrupts.must_leave()) {
    if (auto trouble = (*session)->shut_down()) {
      printer.error(*trouble);
      status = 1;
    }
  }
  return status;
}
