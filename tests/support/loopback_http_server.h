// SPDX-License-Identifier: GPL-3.0-or-later
// A small HTTP/1.1 file server on 127.0.0.1 for download tests: serves named files
// whole or from a byte offset (Range: bytes=N-), and can cut the connection partway
// through a response, as a flaky network does.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vocette::test {

class LoopbackHttpServer {
 public:
  struct Request {
    std::string path;
    std::optional<std::uint64_t> range_start;  // from "Range: bytes=N-"
  };

  // Answers on its own thread until destroyed. When it cannot listen, port() is 0.
  LoopbackHttpServer();
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // GET /name answers with this file's bytes (read at request time).
  void serve(const std::string& name, const std::filesystem::path& file);
  // The next response body stops after `bytes` bytes and the connection is closed.
  void cut_next_response_after(std::uint64_t bytes);
  // Answer every request with 200 and the whole file, ignoring Range.
  void ignore_ranges(bool ignore);
  // Send bodies at about this many bytes a second (0: as fast as the socket takes),
  // so that a download can be watched and interrupted on its way.
  void limit_rate(std::uint64_t bytes_per_second);

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& name) const;
  std::vector<Request> requests() const;

 private:
  void run();
  void answer(GSocketConnection* connection);

  GSocketListener* listener_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, std::filesystem::path> files_;
  std::optional<std::uint64_t> cut_after_;
  bool ignore_ranges_ = false;
  std::uint64_t rate_ = 0;
  std::vector<Request> requests_;
};

}  // namespace vocette::test
