// SPDX-License-Identifier: GPL-3.0-or-later
// The capture pipeline as built (not started): its elements, their order and settings.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/pipeline.h"
#include "gst_raii.h"

namespace vocette {
namespace {

// g_object_get returns a copy that must be freed. A null string becomes "<unset>", which keeps it
// apart from an empty one.
std::string string_property(GstElement* e, const char* name) {
  gchar* value = nullptr;
  g_object_get(e, name, &value, nullptr);
  std::string out = value ? value : "<unset>";
  g_free(value);
  return out;
}

bool bool_property(GstElement* e, const char* name) {
  // The property is written through the pointer as a gboolean, which is the size of an int; a bool
  // would be too small to receive it.
  gboolean value = FALSE;
  g_object_get(e, name, &value, nullptr);
  return value;
}

std::string enum_nick(GstElement* e, const char* name) {
  // The enum type is registered by the plugin at run time, so there is no C++ type to read it
  // into. The value goes through a GValue of the property's own type and is then looked up by
  // number. The name must be that of an existing enum property.
  GValue value = G_VALUE_INIT;
  GParamSpec* param = g_object_class_find_property(G_OBJECT_GET_CLASS(e), name);
  g_value_init(&value, param->value_type);
  g_object_get_property(G_OBJECT(e), name, &value);
  // The entry belongs to the enum class, not to the GValue, so it can be used after the unset.
  GEnumValue* v = g_enum_get_value(G_PARAM_SPEC_ENUM(param)->enum_class, g_value_get_enum(&value));
  g_value_unset(&value);
  return v ? v->value_nick : "";
}

std::string factory_of(GstElement* e) {
  // The factory and its name are borrowed from the element; the name is copied and nothing is
  // released.
  return gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(gst_element_get_factory(e)));
}

class AudioPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    for (const char* f : {"pipewiresrc", "webrtcdsp", "audioconvert", "audioresample"}) {
      // The lookup returns a reference of its own, which the smart pointer releases. A skip in
      // SetUp keeps the test body from running, so a machine without the plugins reports a skip
      // and not a failure.
      GstPtr<GstElementFactory> factory(gst_element_factory_find(f));
      if (!factory) GTEST_SKIP() << f << " is not installed (scripts/setup installs it)";
    }
  }
};

TEST_F(AudioPipelineTest, SourcePassesTheMicrophoneThroughUnchanged) {
  struct Case {
    std::string microphone;
    std::string target;
  };
  // An empty name leaves the property alone. Other names must arrive as they are: spaces are not
  // trimmed and "42" stays text.
  for (const auto& c :
       {Case{"", "<unset>"}, Case{"alsa_input.usb-Mic-00.mono", "alsa_input.usb-Mic-00.mono"},
        Case{" spaced name ", " spaced name "}, Case{"42", "42"}}) {
    SCOPED_TRACE(c.microphone);
    auto source = make_source(c.microphone);
    ASSERT_TRUE(source) << source.error();
    EXPECT_EQ(factory_of(source->get()), "pipewiresrc");
    EXPECT_EQ(string_property(source->get(), "name"), "microphone");
    EXPECT_EQ(string_property(source->get(), "target-object"), c.target);
    // Copies keep pipewiresrc's small buffer pool free when the handler falls behind.
    EXPECT_TRUE(bool_property(source->get(), "always-copy"));
  }
}

TEST_F(AudioPipelineTest, SixElementsLinkedInOrderWithTheirSettings) {
  for (bool noise_reduction : {true, false}) {
    SCOPED_TRACE(noise_reduction ? "noise reduction" : "no noise reduction");
    CaptureElements elements;
    auto source = make_source("");
    ASSERT_TRUE(source);
    elements.source = std::move(*source);
    ASSERT_TRUE(make_processing_elements(elements, noise_reduction));
    // A new pipeline starts with a floating reference, which has to be sunk before a smart pointer
    // can own it.
    GstPtr<GstPipeline> pipeline = gst_sink(GST_PIPELINE(gst_pipeline_new(kPipelineName)));
    ASSERT_TRUE(assemble(pipeline.get(), elements));
    EXPECT_EQ(string_property(GST_ELEMENT(pipeline.get()), "name"), "brenvik-voice-capture");

    // Each element's source pad leads to the next one.
    std::vector<GstElement*> chain = {elements.source.get(),   elements.convert.get(),
                                      elements.resample.get(), elements.capsfilter.get(),
                                      elements.dsp.get(),      elements.appsink.get()};
    std::vector<std::string> factories;
    for (GstElement* e : chain) {
      // Being linked is not enough: each element must also be inside this pipeline.
      EXPECT_EQ(GST_ELEMENT_PARENT(e), GST_ELEMENT(pipeline.get()));
      factories.push_back(G_OBJECT_TYPE(e) == GST_TYPE_APP_SINK ? "appsink" : factory_of(e));
    }
    EXPECT_EQ(factories, (std::vector<std::string>{"pipewiresrc", "audioconvert", "audioresample",
                                                   "capsfilter", "webrtcdsp", "appsink"}));
    // Six elements have five links. The loop stops before the appsink, which has no source pad.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
      GstPtr<GstPad> src(gst_element_get_static_pad(chain[i], "src"));
      GstPtr<GstPad> peer(gst_pad_get_peer(src.get()));
      ASSERT_TRUE(peer);
      EXPECT_EQ(GST_PAD_PARENT(peer.get()), chain[i + 1]);
    }

    GstCaps* caps = nullptr;
    g_object_get(elements.capsfilter.get(), "caps", &caps, nullptr);
    // g_object_get returned a reference to the caps; this releases it at the end of the round, so
    // caps can still be used below.
    GstCapsPtr owned(caps);
    gchar* text = gst_caps_to_string(caps);
    // Compares the whole text, so an added, missing or changed field fails the test.
    EXPECT_STREQ(text,
                 "audio/x-raw, format=(string)S16LE, layout=(string)interleaved, rate=(int)16000, "
                 "channels=(int)1");
    g_free(text);

    GstElement* dsp = elements.dsp.get();
    EXPECT_FALSE(bool_property(dsp, "echo-cancel"));
    // Not every webrtcdsp has this property, and reading one that does not exist would only log a
    // warning and leave FALSE, so it is looked up first.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(dsp), "voice-detection")) {
      EXPECT_FALSE(bool_property(dsp, "voice-detection"));
    }
    // Noise suppression and gain control follow the switch together. The level, the gain, the
    // limiter and the high-pass filter are expected to be the same in both rounds.
    EXPECT_EQ(bool_property(dsp, "noise-suppression"), noise_reduction);
    EXPECT_EQ(enum_nick(dsp, "noise-suppression-level"), "moderate");
    EXPECT_EQ(bool_property(dsp, "gain-control"), noise_reduction);
    gint gain = 0;
    g_object_get(dsp, "compression-gain-db", &gain, nullptr);
    EXPECT_EQ(gain, 6);
    EXPECT_TRUE(bool_property(dsp, "limiter"));
    EXPECT_TRUE(bool_property(dsp, "high-pass-filter"));

    GstElement* sink = elements.appsink.get();
    // Without sync, buffers are handed over as they arrive and do not wait for the pipeline clock.
    EXPECT_FALSE(bool_property(sink, "sync"));
    EXPECT_TRUE(bool_property(sink, "drop"));
    guint max_buffers = 0;
    g_object_get(sink, "max-buffers", &max_buffers, nullptr);
    // Together with drop, a full queue discards its oldest buffer and does not block the elements
    // in front of it.
    EXPECT_EQ(max_buffers, 32u);
  }
}

}  // namespace
}  // namespace vocette
