// SPDX-License-Identifier: GPL-3.0-or-later
// The microphone test: the capture as for a dictation, without speech detection or
// recognition, streaming only the level. Any caller may start and stop it.
#include "service/dictation_service.h"
#include "service/status.h"

namespace vocette {

void DictationService::start_test(MethodCall& call) {
  if (runtime_->is_testing()) return call.reply();
  stop_activity(false);
  const Generation g = runtime_->begin_generation(false, true);
  auto opened = open_capture(g, false);
  if (!opened) {
    runtime_->begin_generation(false, false);
    // Shown like every other failure to open the microphone.
    const std::string message = status::kMicrophoneUnavailable + opened.error();
    set_state(status::kError, message);
    return call.fail(kServiceError, message);
  }
  capture_ = std::move(*opened);
  set_state(status::kTesting, status::kSpeakToTest);
  levels_->open(g);
  call.reply();
  // Nobody would see the levels any more, and the idle exit waits for the test.
  test_caller_.reset();
  if (!call.sender().empty()) {
    test_caller_ = NameWatch(connection_.get(), call.sender(), [this, g] {
      if (runtime_->is_testing() && current(g)) stop_activity(false);
    });
  }
}

}  // namespace vocette
