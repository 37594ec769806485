// SPDX-License-Identifier: GPL-3.0-or-later
// Owning handles for GStreamer objects. Kept apart from raii.h so that code which
// does not capture audio needs no GStreamer headers. Link PkgConfig::GST to use it.
#pragma once

#include <gst/gst.h>

#include <memory>

namespace vocette {

struct GstObjectUnref {
  void operator()(gpointer p) const noexcept { gst_object_unref(p); }
};
struct GstSampleUnref {
  void operator()(GstSample* s) const noexcept { gst_sample_unref(s); }
};
struct GstBufferUnref {
  void operator()(GstBuffer* b) const noexcept { gst_buffer_unref(b); }
};
struct GstCapsUnref {
  void operator()(GstCaps* c) const noexcept { gst_caps_unref(c); }
};
struct GstMessageUnref {
  void operator()(GstMessage* m) const noexcept { gst_message_unref(m); }
};
struct GstStructureFree {
  void operator()(GstStructure* s) const noexcept { gst_structure_free(s); }
};

// Any GstObject subclass: elements, pipelines, buses, device providers, devices.
template <typename T>
using GstPtr = std::unique_ptr<T, GstObjectUnref>;
using GstSamplePtr = std::unique_ptr<GstSample, GstSampleUnref>;
using GstBufferPtr = std::unique_ptr<GstBuffer, GstBufferUnref>;
using GstCapsPtr = std::unique_ptr<GstCaps, GstCapsUnref>;
using GstMessagePtr = std::unique_ptr<GstMessage, GstMessageUnref>;
using GstStructurePtr = std::unique_ptr<GstStructure, GstStructureFree>;

// A new strong reference to an object that someone else owns.
template <typename T>
GstPtr<T> gst_ref(T* object) {
  return GstPtr<T>(static_cast<T*>(gst_object_ref(object)));
}

// Takes a floating reference (a freshly made element) into an owning handle.
template <typename T>
GstPtr<T> gst_sink(T* object) {
  return GstPtr<T>(object ? static_cast<T*>(gst_object_ref_sink(object)) : nullptr);
}

// A buffer mapped for reading for the life of the object.
class GstReadMap {
 public:
  explicit GstReadMap(GstBuffer* buffer) noexcept : buffer_(buffer) {
    mapped_ = buffer_ != nullptr && gst_buffer_map(buffer_, &info_, GST_MAP_READ);
  }
  ~GstReadMap() {
    if (mapped_) gst_buffer_unmap(buffer_, &info_);
  }
  GstReadMap(const GstReadMap&) = delete;
  GstReadMap& operator=(const GstReadMap&) = delete;

  explicit operator bool() const noexcept { return mapped_; }
  const guint8* data() const noexcept { return info_.data; }
  gsize size() const noexcept { return info_.size; }

 private:
  GstBuffer* buffer_;
  GstMapInfo info_ = GST_MAP_INFO_INIT;
  bool mapped_ = false;
};

}  // namespace vocette
