// SPDX-License-Identifier: GPL-3.0-or-later
// The worker's side of the daemon's pipe protocol: length-prefixed requests on stdin,
// one JSON line per answer on stdout, SIGUSR1 to cancel the request in progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "worker_wire.h"

namespace vocette::reference {

// Requests longer than this are read and dropped instead of held (the daemon's longest
// is 1,920,000 bytes).
inline constexpr std::size_t kMaxRequestBytes = 16u << 20;

// Ignores SIGPIPE (a write error ends the worker instead) and routes SIGUSR1 to the
// cancel flag, without SA_RESTART so a blocked read returns.
void install_signal_handlers();

// True once SIGUSR1 arrived since the last clear_cancel().
bool cancel_requested() noexcept;
void clear_cancel() noexcept;

class RequestReader {
 public:
  enum class Result { Request, TooLarge, EndOfInput };

  // Reads the next request frame; `payload` holds it unless the result is TooLarge. A
  // read error counts as end of input.
  Result next(std::vector<std::uint8_t>& payload);

 private:
  bool read_exact(std::uint8_t* dst, std::size_t len);
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(65536);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Writes `line` and a LF to stdout in full; false if stdout is gone.
bool write_line(const nlohmann::json& line);

}  // namespace vocette::reference
