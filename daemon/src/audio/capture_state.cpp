// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/capture_state.h"

#include <utility>

#include "gst_raii.h"

namespace vocette {

// Carries microphone buffers from the appsink callback to the event sink. Under the shared mutex,
// deliver_audio holds a buffer, queues it behind held audio or sends it straight to detection;
// classified frames go into the Segmenter, and the resulting events reach the sink after the lock
// is released. close_capture marks the state closed, which turns later buffers away, and gathers
// the last events. Functions that take a CaptureState do no locking themselves, so their caller
// must keep other threads out.
CaptureShared::CaptureShared(const CaptureConfig& config, std::optional<SpeechDetector> detector,
                             EventSink sink, std::function<Instant()> clock_fn)
    : state{.frame_accumulator = {},
            .segmenter = Segmenter(segmenter_config_from(
                config.silence_timeout, config.maximum_segment, config.partial_interval)),
            .detector = std::move(detector),
            .start = {},
            .last_speech_decision = false,
            .backlog = {},
            .hold_until_detector = config.hold_until_detector,
            .dropped_bytes = 0,
            .closed = false,
            .never_cancelled = CancelFlag()},
      clock(std::move(clock_fn)),
      sink(std::move(sink)) {
  state.start = clock();
  // Starts the silence limit at construction, so a microphone that delivers no buffer at all is
  // measured from here.
  set_last_buffer(clock());
}

// Needs a detector in the state. Bytes short of a whole frame wait in the accumulator for the next
// call, and all frames of one call share the same elapsed time.
std::expected<std::vector<CaptureEvent>, std::string> detect_frames(
    CaptureState& state, std::span<const std::uint8_t> bytes, Elapsed elapsed) {
  auto& acc = state.frame_accumulator;
  acc.insert(acc.end(), bytes.begin(), bytes.end());
  // Rounds down to whole frames: 300 bytes left over plus 2000 new ones make 2300, of which 2048
  // are classified and 252 stay.
  const std::size_t whole = acc.size() / kSpeechFrameBytes * kSpeechFrameBytes;
  std::vector<CaptureEvent> events;
  std::size_t done = 0;
  for (; done < whole; done += kSpeechFrameBytes) {
    std::span<const std::uint8_t> frame(acc.data() + done, kSpeechFrameBytes);
    auto probability = speech_probability(*state.detector, frame, state.never_cancelled);
    if (!probability) {
      // Frames already in the Segmenter must not come back out of the accumulator
      // (a later flush would push them twice).
      acc.erase(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(done));
      return std::unexpected(probability.error().text());
    }
    const bool speech = *probability >= kSpeechThreshold;
    // Kept for close_capture, which labels a tail too short to classify with it.
    state.last_speech_decision = speech;
    state.segmenter.push(frame, speech, elapsed, events);
  }
  acc.erase(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(whole));
  return events;
}

void hold_audio(CaptureState& state, std::span<const std::uint8_t> bytes) {
  state.backlog.insert(state.backlog.end(), bytes.begin(), bytes.end());
  limit_backlog(state);
}

void limit_backlog(CaptureState& state) {
  if (state.backlog.size() <= kPrerollLimitBytes) return;
  // Whole samples only, so the audio that stays keeps its byte alignment.
  const std::size_t excess = (state.backlog.size() - kPrerollLimitBytes + 1) / 2 * 2;
  // The oldest audio goes first. At 960,640 bytes the limit of 960,000 is passed by 640, so 640
  // are cut and counted; an excess of 641 would be rounded up to 642.
  state.backlog.erase(state.backlog.begin(),
                      state.backlog.begin() + static_cast<std::ptrdiff_t>(excess));
  state.dropped_bytes += excess;
}

// Without a deadline this runs until the backlog is empty. With one, the clock is read after each
// piece, so at least one piece is processed however late it is.
std::expected<std::vector<CaptureEvent>, std::string> drain_backlog(
    CaptureState& state, Elapsed live, const std::function<Instant()>& clock,
    std::optional<Instant> deadline) {
  // A few frames per turn, so the deadline is looked at often.
  constexpr std::size_t kPiece = 4 * kSpeechFrameBytes;
  std::vector<CaptureEvent> events;
  std::vector<std::uint8_t> piece;
  while (!state.backlog.empty()) {
    const std::size_t n = std::min(kPiece, state.backlog.size());
    piece.assign(state.backlog.begin(), state.backlog.begin() + static_cast<std::ptrdiff_t>(n));
    state.backlog.erase(state.backlog.begin(),
                        state.backlog.begin() + static_cast<std::ptrdiff_t>(n));
    // What is still queued was heard after this piece, so its duration is taken off the live time:
    // at 10 s live with 64,000 bytes (2 s) left, the piece is dated 8 s.
    const Elapsed behind = bytes_duration(state.backlog.size());
    auto detected = detect_frames(state, piece, live > behind ? live - behind : Elapsed{0});
    if (!detected) return std::unexpected(std::move(detected.error()));
    for (auto& event : *detected) events.push_back(std::move(event));
    if (deadline && clock() >= *deadline) break;
  }
  return events;
}

// Runs for each buffer. A closed capture answers FLUSHING and a failure answers ERROR, both of
// which end the flow upstream.
GstFlowReturn deliver_audio(CaptureShared& shared, std::span<const std::uint8_t> bytes) {
  std::vector<CaptureEvent> events;
  std::optional<std::string> failure;
  {
    std::lock_guard lock(shared.mutex);
    CaptureState& state = shared.state;
    if (state.closed) return GST_FLOW_FLUSHING;
    shared.set_last_buffer(shared.clock());
    const Elapsed elapsed = saturating_since(shared.clock(), state.start);
    // Samples are 16 bits wide, so an odd length means a split sample.
    if (bytes.size() % 2 != 0) {
      failure = kInvalidMicrophoneData;
    } else if (!state.detector && state.hold_until_detector) {
      hold_audio(state, bytes);
    } else if (!state.detector) {
      // No framing is needed without a detector; the buffer goes in at the size it arrived.
      state.segmenter.push(bytes, false, elapsed, events);
    } else if (!state.backlog.empty()) {
      // Catching up: live audio queues behind the held audio, and this buffer may spend
      // half its own duration on the backlog, so the appsink never fills meanwhile.
      state.backlog.insert(state.backlog.end(), bytes.begin(), bytes.end());
      // A 640-byte buffer lasts 20 ms and so allows 10 ms of catching up.
      const Instant deadline = shared.clock() + bytes_duration(bytes.size()) / 2;
      if (auto drained = drain_backlog(state, elapsed, shared.clock, deadline))
        events = std::move(*drained);
      else
        failure = std::move(drained.error());
      // Only a detector slower than the audio lets the backlog grow past the bound.
      limit_backlog(state);
    } else if (auto detected = detect_frames(state, bytes, elapsed)) {
      events = std::move(*detected);
    } else {
      failure = std::move(detected.error());
    }
  }
  // The lock is released by now, as the EventSink contract demands.
  if (failure) {
    shared.sink(CaptureEvent::Failed{std::move(*failure)});
    return GST_FLOW_ERROR;
  }
  for (auto& event : events) shared.sink(std::move(event));
  return GST_FLOW_OK;
}

GstFlowReturn handle_sample(CaptureShared& shared, GstSample* sample) {
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (!buffer) return GST_FLOW_ERROR;
  // The span passed on points into this mapping, which must last until deliver_audio returns.
  GstReadMap map(buffer);
  if (!map) return GST_FLOW_ERROR;
  return deliver_audio(shared, {map.data(), map.size()});
}

namespace {

GstFlowReturn on_new_sample(GstAppSink* appsink, gpointer user_data) {
  auto& shared = *static_cast<std::shared_ptr<CaptureShared>*>(user_data);
  GstSamplePtr sample(gst_app_sink_pull_sample(appsink));
  // A null sample means the appsink is at end of stream or stopped.
  if (!sample) return GST_FLOW_EOS;
  return handle_sample(*shared, sample.get());
}

void release_share(gpointer user_data) {
  delete static_cast<std::shared_ptr<CaptureShared>*>(user_data);
}

}  // namespace

void install_sample_handler(GstAppSink* appsink, std::shared_ptr<CaptureShared> shared) {
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = on_new_sample;
  // The appsink owns this heap-allocated shared_ptr and frees it through release_share, so the
  // shared state lives as long as the callback can run. The callbacks struct is copied, so a local
  // one will do.
  gst_app_sink_set_callbacks(appsink, &callbacks,
                             new std::shared_ptr<CaptureShared>(std::move(shared)), release_share);
}

ClosedCapture close_capture(CaptureState& state, const std::function<Instant()>& clock,
                            bool flush) {
  ClosedCapture closed;
  state.closed = true;
  const Instant now = clock();
  // Must run before the accumulator is emptied, because draining leaves its last partial frame
  // there.
  if (flush && state.detector && !state.backlog.empty()) {
    // A detection failure here leaves the rest unheard; what came before still counts.
    if (auto drained = drain_backlog(state, saturating_since(now, state.start), clock, {}))
      closed.events = std::move(*drained);
  }
  state.backlog.clear();
  std::vector<std::uint8_t> tail = std::exchange(state.frame_accumulator, {});
  if (flush && !tail.empty()) {
    state.segmenter.push(tail, state.last_speech_decision, saturating_since(now, state.start),
                         closed.events);
  }
  // Called without flush too, after the tail is in, so that a final segment includes it.
  if (auto segment = state.segmenter.finish(flush)) {
    closed.events.emplace_back(std::move(*segment));
  }
  // Handed to the caller instead of being destroyed here, so the caller settles when it goes.
  closed.detector = std::exchange(state.detector, std::nullopt);
  return closed;
}

// Never waits: it pops what is queued, discards other messages and stops at the first error or end
// of stream. An error without text still returns a value, an empty string, so test for presence
// and not for content.
std::optional<std::string> pop_bus_failure(GstBus* bus) {
  while (GstMessagePtr message{gst_bus_pop(bus)}) {
    switch (GST_MESSAGE_TYPE(message.get())) {
      case GST_MESSAGE_ERROR: {
        GError* error = nullptr;
        gst_message_parse_error(message.get(), &error, nullptr);
        std::string text = error ? error->message : "";
        if (error) g_error_free(error);
        return text;
      }
      case GST_MESSAGE_EOS:
        return std::string(kMicrophoneStreamEnded);
      default:
        break;
    }
  }
  return std::nullopt;
}

std::optional<std::string> no_audio_failure(Instant last_buffer, Instant now) {
  // Exactly at the limit is not yet a failure.
  if (saturating_since(now, last_buffer) > kNoAudioLimit) return std::string(kMicrophoneSilent);
  return std::nullopt;
}

}  // namespace vocette
