// SPDX-License-Identifier: GPL-3.0-or-later
#include "gpu_backend.h"

#include <ggml-backend.h>

#include <chrono>

namespace vocette::reference {

BackendChoice choose_backend(bool gpu_requested) {
  if (!gpu_requested) return {};
  for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    const auto type = ggml_backend_dev_type(dev);
    if (type != GGML_BACKEND_DEVICE_TYPE_GPU && type != GGML_BACKEND_DEVICE_TYPE_IGPU) continue;
    // The engines take the first GPU device as well (gpu_device 0); one that does not
    // start would leave them on the CPU without a word.
    ggml_backend_t probe = ggml_backend_dev_init(dev, nullptr);
    if (!probe) return {};
    ggml_backend_free(probe);
    return {true, std::string(ggml_backend_dev_name(dev)) + " (" +
                      ggml_backend_dev_description(dev) + ")"};
  }
  return {};
}

double steady_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace vocette::reference
