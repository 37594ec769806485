// SPDX-License-Identifier: GPL-3.0-or-later
// A worker's standard output: cut into lines at LF as the transport does, each line
// through the transport's check and then through both roles' checks.
#include <cmath>
#include <cstring>

#include "diagnostics/diagnostics.h"
#include "fuzz_support.h"
#include "worker_client/recognizer.h"
#include "worker_client/speech_detector.h"
#include "worker_client/transport.h"

namespace {

using vocette::WorkerError;

void check_line(std::string_view line) {
  auto answer = vocette::parse_response_line(line);
  if (!answer) {
    FUZZ_REQUIRE(answer.error() == WorkerError::failed(vocette::kWorkerInvalidResponse));
    return;
  }
  FUZZ_REQUIRE(std::memchr(line.data(), 0, line.size()) == nullptr);
  FUZZ_REQUIRE(answer->is_object());
  if (auto m = answer->find("metrics"); m != answer->end()) {
    FUZZ_REQUIRE(m->is_object());
    const auto metrics = vocette::sanitize_measurement(*m);
    FUZZ_REQUIRE(vocette::sanitize_measurement(metrics) == metrics);
  }

  if (auto p = vocette::speech_detection_answer(*answer)) {
    FUZZ_REQUIRE(std::isfinite(*p) && *p >= 0.0 && *p <= 1.0);
  } else {
    FUZZ_REQUIRE(p.error() == WorkerError::failed(vocette::kInvalidSpeechDetectionResponse));
  }

  if (auto text = vocette::recognition_answer(*answer)) {
    FUZZ_REQUIRE(vocette::fuzz::valid_utf8(*text));
    FUZZ_REQUIRE(text->size() <= line.size());
  } else {
    FUZZ_REQUIRE(text.error() == WorkerError::cancelled() ||
                 text.error() == WorkerError::failed(vocette::kRecognitionFailed));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = vocette::fuzz::as_text(data, size);
  // Bytes after the last LF are an unfinished line, which the transport keeps waiting on.
  for (auto lf = rest.find('\n'); lf != std::string_view::npos; lf = rest.find('\n')) {
    check_line(rest.substr(0, lf));
    rest.remove_prefix(lf + 1);
  }
  return 0;
}
