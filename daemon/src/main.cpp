// vocette-daemon: the per-user dictation service. Only wiring lives here.
#include <signal.h>

#include <cstdio>

#include "audio/capture.h"
#include "service/daemon.h"

int main() {
  // Writing to a worker that has exited must be an error value, not the end of us.
  signal(SIGPIPE, SIG_IGN);
  auto ran = vocette::run_daemon(vocette::RuntimeConfig{}, vocette::make_gst_capture_factory());
  if (!ran) {
    std::fprintf(stderr, "%s%s\n", vocette::kStartupErrorPrefix, ran.error().c_str());
    return 1;
  }
  return 0;
}
