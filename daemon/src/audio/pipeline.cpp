// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/pipeline.h"

#include <gst/app/gstappsink.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "audio/microphone_lookup.h"

namespace vocette {
namespace {

std::expected<GstPtr<GstElement>, std::string> make_element(const char* factory) {
  GstPtr<GstElement> element = gst_sink(gst_element_factory_make(factory, nullptr));
  if (!element) {
    return std::unexpected(std::string("Failed to create element from factory '") + factory + "'");
  }
  return element;
}

bool has_property(GstElement* element, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(element), name) != nullptr;
}

std::string missing_property(GstElement* element, const char* name) {
  GstElementFactory* factory = gst_element_get_factory(element);
  std::string factory_name =
      factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : "element";
  return factory_name + " has no property '" + name + "'";
}

// Sets an enum property from its nickname, refusing a nickname the enum does not have.
bool set_enum_by_nick(GstElement* element, const char* name, const char* nick) {
  GParamSpec* param = g_object_class_find_property(G_OBJECT_GET_CLASS(element), name);
  if (!param || !G_IS_PARAM_SPEC_ENUM(param)) return false;
  if (!g_enum_get_value_by_nick(G_PARAM_SPEC_ENUM(param)->enum_class, nick)) return false;
  gst_util_set_object_arg(G_OBJECT(element), name, nick);
  return true;
}

std::expected<void, std::string> configure_dsp(GstElement* dsp, bool noise_reduction) {
  for (const char* name : {"echo-cancel", "noise-suppression", "noise-suppression-level",
                           "gain-control", "compression-gain-db", "limiter", "high-pass-filter"}) {
    if (!has_property(dsp, name)) return std::unexpected(missing_property(dsp, name));
  }
  g_object_set(dsp, "echo-cancel", FALSE, nullptr);
  if (has_property(dsp, "voice-detection")) g_object_set(dsp, "voice-detection", FALSE, nullptr);
  g_object_set(dsp, "noise-suppression", noise_reduction ? TRUE : FALSE, nullptr);
  if (!set_enum_by_nick(dsp, "noise-suppression-level", "moderate")) {
    return std::unexpected(std::string("webrtcdsp cannot set noise-suppression-level 'moderate'"));
  }
  g_object_set(dsp, "gain-control", noise_reduction ? TRUE : FALSE, nullptr);
  g_object_set(dsp, "compression-gain-db", gint{6}, nullptr);
  g_object_set(dsp, "limiter", TRUE, nullptr);
  g_object_set(dsp, "high-pass-filter", TRUE, nullptr);
  return {};
}

std::string element_name(GstElement* element) {
  gchar* name = gst_element_get_name(element);
  std::string result = name ? name : "";
  g_free(name);
  return result;
}

}  // namespace

std::expected<GstPtr<GstElement>, std::string> make_source(const std::string& microphone) {
  auto source = make_element("pipewiresrc");
  if (!source) return source;
  GstElement* src = source->get();
  g_object_set(src, "name", kSourceName, nullptr);
  if (!microphone.empty()) {
    if (!has_property(src, "target-object")) {
      return std::unexpected(missing_property(src, "target-object"));
    }
    g_object_set(src, "target-object", microphone.c_str(), nullptr);
  }
  // pipewiresrc lends its buffers from a pool of 16. The appsink may queue 32 when the
  // handler falls behind (and passthrough elements hand PipeWire's buffers straight to
  // it), which drains the pool and silently stalls the stream. Copies keep the pool
  // free, so a slow handler loses audio at the appsink as intended.
  if (has_property(src, "always-copy")) g_object_set(src, "always-copy", TRUE, nullptr);
  return source;
}

GstCapsPtr capture_caps() {
  return GstCapsPtr(gst_caps_new_simple("audio/x-raw",                     //
                                        "format", G_TYPE_STRING, "S16LE",  //
                                        "layout", G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT,
                                        kCaptureRate,  //
                                        "channels", G_TYPE_INT, 1, nullptr));
}

std::expected<void, std::string> make_processing_elements(CaptureElements& elements,
                                                          bool noise_reduction) {
  auto convert = make_element("audioconvert");
  if (!convert) return std::unexpected(convert.error());
  elements.convert = std::move(*convert);

  auto resample = make_element("audioresample");
  if (!resample) return std::unexpected(resample.error());
  elements.resample = std::move(*resample);

  auto capsfilter = make_element("capsfilter");
  if (!capsfilter) return std::unexpected(capsfilter.error());
  elements.capsfilter = std::move(*capsfilter);
  GstCapsPtr caps = capture_caps();
  g_object_set(elements.capsfilter.get(), "caps", caps.get(), nullptr);

  auto dsp = make_element("webrtcdsp");
  if (!dsp) return std::unexpected(dsp.error());
  elements.dsp = std::move(*dsp);
  if (auto configured = configure_dsp(elements.dsp.get(), noise_reduction); !configured) {
    return configured;
  }

  // Made from the app library's own type, so it cannot be missing like a plug-in.
  elements.appsink = gst_sink(GST_ELEMENT(g_object_new(GST_TYPE_APP_SINK,                  //
                                                       "sync", FALSE,                      //
                                                       "max-buffers", kAppSinkMaxBuffers,  //
                                                       "drop", TRUE, nullptr)));
  return {};
}

std::expected<void, std::string> assemble(GstPipeline* pipeline, const CaptureElements& elements) {
  GstElement* chain[] = {elements.source.get(),     elements.convert.get(), elements.resample.get(),
                         elements.capsfilter.get(), elements.dsp.get(),     elements.appsink.get()};
  for (GstElement* element : chain) {
    // Our elements are not floating, so the bin takes a reference of its own and ours
    // stay with the caller.
    if (!gst_bin_add(GST_BIN(pipeline), element)) {
      return std::unexpected(std::string("Failed to add elements"));
    }
  }
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    if (!gst_element_link(chain[i], chain[i + 1])) {
      return std::unexpected("Failed to link elements '" + element_name(chain[i]) + "' and '" +
                             element_name(chain[i + 1]) + "'");
    }
  }
  return {};
}

namespace {

// Runs `job` on a thread of its own and waits at most `limit` for its result. If the
// limit passes first, the job carries on and `after_abandoned` runs with its result on
// that thread. Only when no thread can be started does the job run here, unbounded.
template <typename Job, typename AfterAbandoned>
auto run_bounded(Job job, AfterAbandoned after_abandoned, std::chrono::milliseconds limit)
    -> std::optional<decltype(job())> {
  using Result = decltype(job());
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result> result;
    bool abandoned = false;
  };
  auto shared = std::make_shared<Shared>();
  auto body = [shared, job = std::optional<Job>(std::move(job)),
               after = std::optional<AfterAbandoned>(std::move(after_abandoned))]() mutable {
    Result r = (*job)();
    std::unique_lock lock(shared->mutex);
    if (shared->abandoned) {
      lock.unlock();
      (*after)(r);
      return;
    }
    // Whatever the job holds (a pipeline reference) goes before the waiter carries on.
    job.reset();
    after.reset();
    shared->result = r;
    lock.unlock();
    shared->done.notify_one();
  };
  try {
    std::thread(body).detach();
  } catch (const std::system_error&) {
    body();
    return shared->result;
  }
  std::unique_lock lock(shared->mutex);
  if (!shared->done.wait_for(lock, limit, [&] { return shared->result.has_value(); })) {
    shared->abandoned = true;
    return std::nullopt;
  }
  return shared->result;
}

}  // namespace

std::optional<StartOutcome> start_bounded(GstElement* pipeline, const std::string& microphone,
                                          std::chrono::milliseconds limit) {
  // The pipeline reference is shared by the job and the clean-up on the same thread.
  auto ref = std::make_shared<GstPtr<GstElement>>(gst_ref(pipeline));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  return run_bounded(
      [ref, microphone, limit, deadline] {
        // A target-object that names no node keeps pipewiresrc's start blocked for about
        // 30 s and its shutdown for a minute more; look the node up first.
        if (!microphone.empty()) {
          if (microphone_present(microphone, limit) == false)
            return StartOutcome::MicrophoneMissing;
          // A lookup that ran out of time means a server that does not answer; a start
          // would only block until it does, for an opening given up by then. Its stream
          // would come up just to be destroyed, and PipeWire's client library can read a
          // stream freed that early (a period handed to its main loop before the stream
          // went), which crashed the process once the server resumed.
          if (std::chrono::steady_clock::now() >= deadline) return StartOutcome::TimedOut;
        }
        return gst_element_set_state(ref->get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE
                   ? StartOutcome::Refused
                   : StartOutcome::Started;
      },
      [ref](StartOutcome) { gst_element_set_state(ref->get(), GST_STATE_NULL); }, limit);
}

bool stop_bounded(GstElement* pipeline, std::chrono::milliseconds limit) {
  auto ref = std::make_shared<GstPtr<GstElement>>(gst_ref(pipeline));
  return run_bounded([ref] { return gst_element_set_state(ref->get(), GST_STATE_NULL); },
                     [](GstStateChangeReturn) {}, limit)
      .has_value();
}

}  // namespace vocette
