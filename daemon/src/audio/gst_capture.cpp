// SPDX-License-Identifier: GPL-3.0-or-later
// The GStreamer capture: opening, polling and stopping the "brenvik-voice-capture"
// pipeline on the owner's thread.
#include <gst/app/gstappsink.h>

#include "audio/capture.h"
#include "audio/capture_state.h"
#include "audio/pipeline.h"
#include "gst_raii.h"

namespace vocette {
namespace {

inline constexpr const char* kDetectorNotPrepared =
    "Speech detection must be prepared before opening the microphone";
inline constexpr const char* kMicrophoneNotOpened = "The selected microphone could not be opened";

// The detector is usable: not dead, owns a worker, and that worker has not exited.
bool detector_ready(SpeechDetector& detector) {
  return !detector.dead() && detector.worker_running();
}

class GstCaptureHandle final : public CaptureHandle {
 public:
  GstCaptureHandle(GstPtr<GstPipeline> pipeline, std::shared_ptr<CaptureShared> shared,
                   std::chrono::milliseconds limit)
      : pipeline_(std::move(pipeline)), shared_(std::move(shared)), state_change_limit_(limit) {}

  ~GstCaptureHandle() override { stop(false); }

  void poll() override {
    if (stopped_ || failed_ || input_ended_) return;
    std::optional<std::string> text;
    if (GstPtr<GstBus> bus{gst_element_get_bus(GST_ELEMENT(pipeline_.get()))}) {
      text = pop_bus_failure(bus.get());
    }
    if (!text) {
      text = no_audio_failure(shared_->last_buffer(), shared_->clock());
      if (!text) return;
    }
    failed_ = true;
    shared_->sink(CaptureEvent::Failed{std::move(*text)});
  }

  void stop(bool flush) override {
    if (stopped_) return;
    stopped_ = true;
    // The streaming thread may be inside the handler holding the state lock; it must
    // be able to finish that buffer while the pipeline shuts down. A shutdown that
    // outlives the limit completes on its own thread, and the closed flag below keeps
    // anything it still delivers away from the sink.
    stop_bounded(GST_ELEMENT(pipeline_.get()), state_change_limit_);

    ClosedCapture closed;
    {
      std::lock_guard lock(shared_->mutex);
      closed = close_capture(shared_->state, shared_->clock, flush);
    }
    // Terminating the worker may take up to half a second; not under the lock.
    closed.detector.reset();
    for (auto& event : closed.events) shared_->sink(std::move(event));
  }

  std::expected<void, std::string> attach_detector(SpeechDetector detector) override {
    if (!detector_ready(detector)) return std::unexpected(std::string(kDetectorNotPrepared));
    std::optional<SpeechDetector> unused;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->state.closed || shared_->state.detector)
        unused.emplace(std::move(detector));
      else
        shared_->state.detector.emplace(std::move(detector));
    }
    return {};
  }

  void end_input() override {
    if (stopped_ || input_ended_) return;
    input_ended_ = true;
    stop_bounded(GST_ELEMENT(pipeline_.get()), state_change_limit_);
  }

  std::uint64_t dropped_bytes() const override { return shared_->state.dropped_bytes.load(); }

 private:
  // The sink lives in shared_, which the sample handler holds a share of as well.
  GstPtr<GstPipeline> pipeline_;
  std::shared_ptr<CaptureShared> shared_;
  std::chrono::milliseconds state_change_limit_;
  bool stopped_ = false;
  bool failed_ = false;
  bool input_ended_ = false;
};

class GstCaptureFactory final : public CaptureFactory {
 public:
  explicit GstCaptureFactory(GstCaptureOptions options) : options_(std::move(options)) {}

  std::expected<std::unique_ptr<CaptureHandle>, std::string> open(
      const CaptureConfig& config, std::optional<SpeechDetector> detector,
      EventSink sink) override {
    GError* init_error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &init_error)) {
      std::string message = init_error ? init_error->message : "GStreamer failed to initialise";
      if (init_error) g_error_free(init_error);
      return std::unexpected(message);
    }

    CaptureElements elements;
    auto source = make_source(config.microphone);
    if (!source) return std::unexpected(source.error());
    elements.source = std::move(*source);

    if (detector && !detector_ready(*detector)) {
      return std::unexpected(std::string(kDetectorNotPrepared));
    }

    GstPtr<GstPipeline> pipeline = gst_sink(GST_PIPELINE(gst_pipeline_new(kPipelineName)));
    if (auto made = make_processing_elements(elements, config.noise_reduction); !made) {
      return std::unexpected(made.error());
    }

    auto shared = std::make_shared<CaptureShared>(config, std::move(detector), std::move(sink),
                                                  options_.clock);
    install_sample_handler(GST_APP_SINK(elements.appsink.get()), shared);

    if (auto assembled = assemble(pipeline.get(), elements); !assembled) {
      abandon(*shared);
      return std::unexpected(assembled.error());
    }

    auto started = start_bounded(GST_ELEMENT(pipeline.get()),
                                 options_.check_microphone_exists ? config.microphone : "",
                                 options_.state_change_limit);
    if (!started || *started == StartOutcome::MicrophoneMissing ||
        *started == StartOutcome::TimedOut) {
      // Still starting in the background, where it is shut down and freed once the
      // attempt ends; or never started. Either way nothing of it may reach the sink.
      abandon(*shared);
      return std::unexpected(std::string(kMicrophoneNotOpened));
    }
    auto handle = std::make_unique<GstCaptureHandle>(std::move(pipeline), std::move(shared),
                                                     options_.state_change_limit);
    if (*started == StartOutcome::Refused) {
      handle->stop(false);
      return std::unexpected(std::string(kMicrophoneNotOpened));
    }
    return handle;
  }

 private:
  // A failed opening leaves no worker behind; nothing it built reaches the sink.
  static void abandon(CaptureShared& shared) {
    std::optional<SpeechDetector> detector;
    std::lock_guard lock(shared.mutex);
    shared.state.closed = true;
    detector = std::exchange(shared.state.detector, std::nullopt);
  }

  GstCaptureOptions options_;
};

}  // namespace

std::unique_ptr<CaptureFactory> make_gst_capture_factory(GstCaptureOptions options) {
  return std::make_unique<GstCaptureFactory>(std::move(options));
}

}  // namespace vocette
