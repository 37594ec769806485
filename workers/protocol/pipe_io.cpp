// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipe_io.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "fd_io.h"

namespace vocette::reference {
namespace {

// Carries requests in from stdin and answers out to stdout, with a signal as the way to cancel.
// The handler only sets this flag, which stays set until it is cleared, so other code polls it at
// moments of its own choosing. Reads go through a buffer that keeps bytes beyond the current
// request for the next one, so one reader must serve the whole of stdin.
volatile sig_atomic_t cancel_flag = 0;

void on_sigusr1(int) {
  cancel_flag = 1;
}

}  // namespace

void install_signal_handlers() {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &sa, nullptr);
  sa.sa_handler = on_sigusr1;
  ::sigaction(SIGUSR1, &sa, nullptr);
}

bool cancel_requested() noexcept {
  return cancel_flag != 0;
}
void clear_cancel() noexcept {
  cancel_flag = 0;
}

bool RequestReader::read_exact(std::uint8_t* dst, std::size_t len) {
  while (len > 0) {
    if (begin_ == end_) {
      const ssize_t r = ::read(STDIN_FILENO, buffer_.data(), buffer_.size());
      // SIGUSR1 interrupts a blocked read; retrying keeps the frame in step and leaves the flag
      // for the caller.
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      begin_ = 0;
      end_ = static_cast<std::size_t>(r);
    }
    const std::size_t n = std::min(len, end_ - begin_);
    if (dst != nullptr) {
      std::memcpy(dst, buffer_.data() + begin_, n);
      dst += n;
    }
    begin_ += n;
    len -= n;
  }
  return true;
}

RequestReader::Result RequestReader::next(std::vector<std::uint8_t>& payload) {
  RequestHeader header;
  if (!read_exact(header.data(), header.size())) return Result::EndOfInput;
  const std::uint32_t length = decode_request_header(header);
  if (length > kMaxRequestBytes) {
    // The oversized payload is drained with a null destination, so the next read starts at a
    // header.
    return read_exact(nullptr, length) ? Result::TooLarge : Result::EndOfInput;
  }
  payload.resize(length);
  // A length of 0 reads nothing and gives a request with an empty payload.
  return read_exact(payload.data(), length) ? Result::Request : Result::EndOfInput;
}

bool write_line(const nlohmann::json& line) {
  // A file name in an error sentence need not be UTF-8; dump() would throw on it.
  return write_all(STDOUT_FILENO,
                   line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n") == 0;
}

}  // namespace vocette::reference
