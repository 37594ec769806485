// SPDX-License-Identifier: GPL-3.0-or-later
// Construction of the capture pipeline and the guarded ways to start and stop it.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "audio/capture.h"
#include "gst_raii.h"

namespace vocette {

inline constexpr const char* kPipelineName = "brenvik-voice-capture";
inline constexpr const char* kSourceName = "microphone";
inline constexpr int kCaptureRate = 16000;
inline constexpr guint kAppSinkMaxBuffers = 32;

// The six elements in link order, not yet in a pipeline.
struct CaptureElements {
  GstPtr<GstElement> source;
  GstPtr<GstElement> convert;
  GstPtr<GstElement> resample;
  GstPtr<GstElement> capsfilter;
  GstPtr<GstElement> dsp;
  GstPtr<GstElement> appsink;
};

// pipewiresrc with its name, target and copy mode.
std::expected<GstPtr<GstElement>, std::string> make_source(const std::string& microphone);

// audioconvert, audioresample, capsfilter and webrtcdsp, then the appsink.
std::expected<void, std::string> make_processing_elements(CaptureElements& elements,
                                                          bool noise_reduction);

// The capsfilter's caps: S16LE, interleaved, 16 kHz, mono.
GstCapsPtr capture_caps();

// Adds the elements to the pipeline and links them in order.
std::expected<void, std::string> assemble(GstPipeline* pipeline, const CaptureElements& elements);

// TimedOut: the lookup used up the limit, so the pipeline was never started.
enum class StartOutcome { Started, Refused, MicrophoneMissing, TimedOut };

// Starts the pipeline (first looking `microphone` up, unless it is empty) on a thread of
// its own, waiting at most `limit`. The PipeWire plug-in can block both steps for a long
// time (a vanished target, a server that went away under a shared connection). Past the
// limit nothing is returned; the attempt goes on in the background, which then sets the
// pipeline to NULL and drops its reference.
std::optional<StartOutcome> start_bounded(GstElement* pipeline, const std::string& microphone,
                                          std::chrono::milliseconds limit);

// Sets the pipeline to NULL, waiting at most `limit`; false if the change was still
// running then (it completes in the background, holding its own reference).
bool stop_bounded(GstElement* pipeline, std::chrono::milliseconds limit);

}  // namespace vocette
