// SPDX-License-Identifier: GPL-3.0-or-later
// vocette-daemon: the per-user dictation service. Only wiring lives here.
#include <signal.h>

#include <cstdio>
#include <string_view>

#include "audio/capture.h"
#include "service/daemon.h"
#include "version.h"

int main(int argc, char** argv) {
  // The service takes no arguments; only "--version" answers, for bug reports and
  // packagers, and any other argument is ignored.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("vocette-daemon %s\n", vocette::kVersion);
    return 0;
  }
  // Writing to a worker that has exited must be an error value, not the end of us.
  signal(SIGPIPE, SIG_IGN);
  auto ran = vocette::run_daemon(vocette::RuntimeConfig{}, vocette::make_gst_capture_factory());
  if (!ran) {
    std::fprintf(stderr, "%s%s\n", vocette::kStartupErrorPrefix, ran.error().c_str());
    return 1;
  }
  return 0;
}
