/*
 * Drives two kinds of worker process through the same exchange of a request for a JSON answer. A
 * recognizer is first validated and built without a process; its first real utterance spawns the
 * worker and waits for the ready line, and later utterances reuse it or replace one that has
 * exited. Each recognition spends a single time budget on start and answer together, then checks,
 * cleans and script-converts the text. A speech detector instead gets its worker up front, takes
 * one fixed-size frame per call, and stays dead after a failed exchange or an invalid answer.
 */
#include "resident.h"

#include <sys/stat.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "clock.h"
#include "commands/commands.h"
#include "diagnostics/diagnostics.h"
#include "models.h"
#include "paths.h"

namespace vocette {
namespace {

// Components of a path, ignoring doubled slashes and "." steps.
std::vector<std::string_view> path_components(std::string_view path) {
  // The parts are views into the argument, so they must not outlive its text. A leading slash is
  // kept as a part of its own, which keeps "/a" and "a" different: "/a//./b/" gives "/", "a", "b".
  // Steps of ".." are compared as they stand, not resolved.
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') out.emplace_back("/");
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) {
  return path_components(a) == path_components(b);
}

// stat() follows symbolic links, so a link to a model file counts as a file; a path that cannot be
// read counts as none.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

nlohmann::json sanitized_metrics_of(const nlohmann::json& line) {
  auto m = line.find("metrics");
  if (m == line.end()) return nlohmann::json::object();
  return sanitize_measurement(*m);
}

// The type is tested before get_ref, which throws on a value that is not a string. A missing key
// is simply no match.
bool has_string(const nlohmann::json& line, const char* key, std::string_view value) {
  auto it = line.find(key);
  return it != line.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// A worker that starts and then refuses its configuration (a language its engine
// cannot do) says why in its first line; that reason, not "could not be started", is
// what helps the user. Control characters are dropped and the text kept short, as it
// ends up in a notification.
std::expected<void, WorkerError> refused_start(const nlohmann::json& line) {
  constexpr std::size_t kMaxReason = 300;
  const auto reason = line.find("error");
  if (!has_string(line, "status", "error") || reason == line.end() || !reason->is_string()) {
    return std::unexpected(WorkerError::unavailable());
  }
  std::string text;
  for (const char c : reason->get_ref<const std::string&>()) {
    // Without the cast, bytes of UTF-8 text above 0x7f would be negative where char is signed and
    // would be dropped as control characters.
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) text += c;
    if (text.size() >= kMaxReason) break;
  }
  // A reason made up of control characters alone leaves nothing to show, so it is treated like a
  // missing one.
  if (text.empty()) return std::unexpected(WorkerError::unavailable());
  return std::unexpected(WorkerError::failed(text));
}

}  // namespace

// Compares all the fields, so a new one has to be added here too. The language is compared as
// configured: zh-CN and zh-TW differ although both workers are given "zh", because the script
// converter is opened from the configured value.
bool operator==(const RecognizerConfig& a, const RecognizerConfig& b) {
  return a.threads == b.threads && a.candidate_count == b.candidate_count &&
         a.no_fallback == b.no_fallback && a.no_flash_attention == b.no_flash_attention &&
         a.language == b.language && a.backend == b.backend &&
         same_path(a.model_path, b.model_path);
}

// Matches whole codes exactly; "auto" and other codes pass through unchanged. The variant lost
// here still counts after recognition, when recognize() opens the converter with the original
// code.
std::string worker_language(const std::string& language) {
  static constexpr std::string_view kChinese[] = {"zh",      "zh-Hans", "zh-CN", "zh-SG",
                                                  "zh-Hant", "zh-TW",   "zh-HK"};
  for (auto c : kChinese) {
    if (language == c) return "zh";
  }
  return language;
}

// The first five arguments are positional, so their order is part of the agreement with the
// worker; only the flags after them are optional. An example is model path, "zh", "4", "gpu", "5",
// "--no-fallback".
std::vector<std::string> recognizer_arguments(const RecognizerConfig& config) {
  std::vector<std::string> args = {config.model_path, worker_language(config.language),
                                   std::to_string(config.threads), config.backend,
                                   std::to_string(config.candidate_count)};
  if (config.no_fallback) args.emplace_back("--no-fallback");
  if (config.no_flash_attention) args.emplace_back("--no-flash-attn");
  return args;
}

std::expected<ResidentRecognizer, WorkerError> build_recognizer(const RecognizerConfig& config,
                                                                const std::string& worker_path) {
  const bool backend_ok = config.backend == "cpu" || config.backend == "gpu";
  // Both ends are included: 1 to 256 threads and 1 to 5 candidates. The model itself is not
  // checked here; a missing one is reported by the first recognition that has to start a worker.
  if (!backend_ok || config.threads < 1 || config.threads > 256 || config.candidate_count < 1 ||
      config.candidate_count > 5) {
    return std::unexpected(WorkerError::failed(kInvalidRecognitionConfig));
  }
  std::string executable = worker_path;
  // The directory has to exist at this moment. A path that is not there yet keeps the given
  // worker, and the choice is not made again later.
  if (is_directory(config.model_path) && same_path(worker_path, paths::kWhisperWorker)) {
    executable = paths::kParakeetWorker;
  }
  return ResidentRecognizer(config, std::move(executable));
}

bool ResidentRecognizer::worker_running() noexcept {
  return worker_ && is_running(*worker_);
}

bool SpeechDetector::worker_running() noexcept {
  return worker_ && is_running(*worker_);
}

void ResidentRecognizer::release() noexcept {
  worker_.reset();
  if (converter_) converter_->close();
  converter_.reset();
  // Has to be cleared together with the converter. If it stayed true, the next recognition would
  // skip opening one and return its text unconverted.
  converter_opened_ = false;
  startup_metrics_ = nlohmann::json::object();
  last_metrics_ = nlohmann::json::object();
}

std::expected<void, WorkerError> ResidentRecognizer::start_worker(const CancelFlag& cancel,
                                                                  WorkerDuration limit) {
  // A model is either a single file or something that model_installed() accepts, so this fails
  // only when both tests do.
  if (!is_regular_file(config_.model_path) &&
      !model_installed(std::filesystem::path(config_.model_path))) {
    return std::unexpected(WorkerError::failed(kModelNotInstalled));
  }
  auto worker = spawn_worker(executable_, recognizer_arguments(config_), limit);
  if (!worker) return std::unexpected(worker.error());
  // The empty request asks for nothing; the exchange only waits for the line the worker writes
  // once it has started.
  auto ready = exchange(*worker, {}, cancel);
  if (!ready) return std::unexpected(ready.error());
  if (!has_string(*ready, "status", "ready")) return refused_start(*ready);
  startup_metrics_ = sanitized_metrics_of(*ready);
  last_metrics_ = startup_metrics_;
  // The handle is stored only after a valid ready line, so a worker that failed to start never
  // becomes the resident one.
  worker_ = std::move(*worker);
  return {};
}

std::expected<std::string, WorkerError> ResidentRecognizer::recognize(
    std::span<const std::uint8_t> audio, const CancelFlag& cancel) {
  return recognize(audio, cancel, budget_);
}

std::expected<std::string, WorkerError> ResidentRecognizer::recognize(
    std::span<const std::uint8_t> audio, const CancelFlag& cancel, WorkerDuration budget) {
  const Instant start = MonotonicClock::now();
  // Cleared before the first return, so a call that ends early does not show the figures of the
  // one before.
  last_metrics_ = nlohmann::json::object();

  // Audio that is too short is an empty result, not an error, and starts no worker. This test
  // comes first, so 15999 bytes give an empty text although the length is odd.
  if (audio.size() < kMinUtteranceBytes) return std::string();
  if (audio.size() > kMaxUtteranceBytes || audio.size() % 2 != 0) {
    return std::unexpected(WorkerError::failed(kInvalidAudioLength));
  }
  if (cancel.is_set()) return std::unexpected(WorkerError::cancelled());

  if (worker_ && !is_running(*worker_)) worker_.reset();
  if (!worker_) {
    if (auto started = start_worker(cancel, budget); !started)
      return std::unexpected(started.error());
  }

  const auto elapsed = saturating_since(MonotonicClock::now(), start);
  // A start may use up the whole budget. Stopping here keeps the remainder below positive.
  if (elapsed >= budget) {
    worker_.reset();
    return std::unexpected(WorkerError::timed_out());
  }
  // The worker outlives the call, so its limit has to be set anew each time. With a budget of 120
  // s and a start that took 20 s, 100 s are left for the answer.
  worker_->set_time_limit(std::chrono::duration_cast<WorkerDuration>(budget - elapsed));

  auto answer = exchange(*worker_, frame_request(audio), cancel);
  if (!answer) return std::unexpected(answer.error());

  // Merges rather than replaces: after a start within this call the ready-line figures stay, and
  // the answer's figures win where keys coincide.
  last_metrics_.update(sanitized_metrics_of(*answer));

  auto answered = recognition_answer(*answer);
  if (!answered) {
    // A worker that acknowledged a cancellation stays; one that answered nonsense goes.
    if (answered.error().kind != WorkerError::Kind::Cancelled) worker_.reset();
    return std::unexpected(answered.error());
  }
  std::string cleaned = std::move(*answered);
  // Opened once, at the first text that is not empty. A failed opening leaves the flag false, so
  // the next such text tries again.
  if (!cleaned.empty() && !converter_opened_) {
    auto opened = open_script_converter(config_.language);
    if (!opened) return std::unexpected(WorkerError::failed(kScriptConversionFailed));
    converter_ = std::move(*opened);
    converter_opened_ = true;
  }
  if (converter_) {
    auto converted = convert_script(*converter_, cleaned);
    if (!converted) return std::unexpected(WorkerError::failed(kScriptConversionFailed));
    return std::move(*converted);
  }
  return cleaned;
}

std::expected<SpeechDetectorStart, WorkerError> start_speech_detector(
    const std::string& worker_path, const std::string& model_path, const CancelFlag& cancel) {
  if (cancel.is_set()) return std::unexpected(WorkerError::cancelled());
  if (!is_regular_file(model_path)) return std::unexpected(WorkerError::unavailable());
  auto worker = spawn_worker(worker_path, {"--vad", model_path}, kSpeechDetectionTimeLimit);
  if (!worker) return std::unexpected(worker.error());
  auto ready = exchange(*worker, {}, cancel);
  if (!ready) return std::unexpected(ready.error());
  // The mode is checked as well, so a worker that is ready in another role is refused.
  if (!has_string(*ready, "status", "ready") || !has_string(*ready, "mode", "vad")) {
    return std::unexpected(WorkerError::unavailable());  // the worker ends with its handle
  }
  return SpeechDetectorStart{SpeechDetector(std::move(*worker)), sanitized_metrics_of(*ready)};
}

std::expected<double, WorkerError> speech_probability(SpeechDetector& detector,
                                                      std::span<const std::uint8_t> frame,
                                                      const CancelFlag& cancel) {
  // A wrong size is refused before anything is sent, so the detector stays usable.
  if (frame.size() != kSpeechFrameBytes)
    return std::unexpected(WorkerError::failed(kSpeechFrameSize));
  if (detector.dead_ || !detector.worker_) {
    return std::unexpected(WorkerError::failed(kSpeechDetectionNotRunning));
  }

  std::array<std::uint8_t, 4 + kSpeechFrameBytes> request;
  // The audio follows a four-byte length, low byte first: 1024 is 0x0400 and goes out as 00 04 00
  // 00. The two fixed zeros hold only while a frame is shorter than 65536 bytes.
  request[0] = kSpeechFrameBytes & 0xff;
  request[1] = (kSpeechFrameBytes >> 8) & 0xff;
  request[2] = 0;
  request[3] = 0;
  std::memcpy(request.data() + 4, frame.data(), kSpeechFrameBytes);

  // Marks the detector dead and drops its worker together, so later calls stop at the check above.
  // A cancelled exchange ends it as well.
  auto die = [&detector](WorkerError e) -> std::expected<double, WorkerError> {
    detector.dead_ = true;
    detector.worker_.reset();
    return std::unexpected(std::move(e));
  };

  auto answer = exchange(*detector.worker_, request, cancel);
  if (!answer) return die(answer.error());
  auto probability = speech_detection_answer(*answer);
  if (!probability) return die(probability.error());
  return *probability;
}

std::expected<double, WorkerError> speech_detection_answer(const nlohmann::json& answer) {
  const auto invalid = std::unexpected(WorkerError::failed(kInvalidSpeechDetectionResponse));
  auto p = answer.find("probability");
  if (p == answer.end() || !p->is_number() || !has_string(answer, "status", "success"))
    return invalid;
  const double value = p->get<double>();
  // NaN would pass both range comparisons, so the finite test is needed beside them.
  if (!std::isfinite(value) || value < 0.0 || value > 1.0) return invalid;
  return value;
}

std::expected<std::string, WorkerError> recognition_answer(const nlohmann::json& answer) {
  // Tested before the success check, which would turn it into a general failure; recognize() keeps
  // its worker only for the Cancelled kind.
  if (has_string(answer, "status", "cancelled")) return std::unexpected(WorkerError::cancelled());
  auto text = answer.find("text");
  if (!has_string(answer, "status", "success") || text == answer.end() || !text->is_string())
    return std::unexpected(WorkerError::failed(kRecognitionFailed));
  return clean_transcript(text->get_ref<const std::string&>());
}

}  // namespace vocette
