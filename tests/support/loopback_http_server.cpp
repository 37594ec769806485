// SPDX-License-Identifier: GPL-3.0-or-later
#include "loopback_http_server.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>

#include "raii.h"

namespace vocette::test {
namespace {

// Serves files over HTTP from one background thread, which accepts a connection, answers a single
// request and closes it before taking the next. The public setters may be called while it runs:
// they and the request log share mutex_, and answer() copies what it needs under that lock, so
// file reading and sending hold no lock. A change therefore affects requests whose headers are
// read later, not a response already under way. One cancellable ends the accept, the header reads
// and the paced sending when the server is destroyed.
bool write_all(GOutputStream* out, const std::string& data) {
  return g_output_stream_write_all(out, data.data(), data.size(), nullptr, nullptr, nullptr);
}

std::string status_line(int code) {
  switch (code) {
    case 200:
      return "HTTP/1.1 200 OK\r\n";
    case 206:
      return "HTTP/1.1 206 Partial Content\r\n";
    case 416:
      return "HTTP/1.1 416 Range Not Satisfiable\r\n";
    default:
      return "HTTP/1.1 404 Not Found\r\n";
  }
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer() {
  listener_ = g_socket_listener_new();
  cancellable_ = g_cancellable_new();
  GObjectPtr<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
  // Port 0 lets the system pick a free port, and `effective` reports which one it chose. The
  // thread starts only once the socket listens, so after a failure port_ stays 0 and there is
  // nothing to join.
  GObjectPtr<GSocketAddress> address(g_inet_socket_address_new(loopback.get(), 0));
  GSocketAddress* effective = nullptr;
  if (g_socket_listener_add_address(listener_, address.get(), G_SOCKET_TYPE_STREAM,
                                    G_SOCKET_PROTOCOL_TCP, nullptr, &effective, nullptr)) {
    port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(effective));
    g_object_unref(effective);
    thread_ = std::thread([this] { run(); });
  }
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // Cancelling first wakes a thread blocked in accept or in a header read, so the join can finish.
  // The listener and the cancellable are released only after it, because the thread uses both.
  g_cancellable_cancel(cancellable_);
  if (thread_.joinable()) thread_.join();
  g_socket_listener_close(listener_);
  g_object_unref(listener_);
  g_object_unref(cancellable_);
}

void LoopbackHttpServer::serve(const std::string& name, const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  files_["/" + name] = file;
}

void LoopbackHttpServer::cut_next_response_after(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  cut_after_ = bytes;
}

void LoopbackHttpServer::limit_rate(std::uint64_t bytes_per_second) {
  std::lock_guard lock(mutex_);
  rate_ = bytes_per_second;
}

void LoopbackHttpServer::ignore_ranges(bool ignore) {
  std::lock_guard lock(mutex_);
  ignore_ranges_ = ignore;
}

std::string LoopbackHttpServer::url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackHttpServer::run() {
  for (;;) {
    GSocketConnection* connection =
        g_socket_listener_accept(listener_, nullptr, cancellable_, nullptr);
    if (!connection) return;  // cancelled
    answer(connection);
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    g_object_unref(connection);
  }
}

void LoopbackHttpServer::answer(GSocketConnection* connection) {
  GObjectPtr<GDataInputStream> in(
      g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection))));
  g_data_input_stream_set_newline_type(in.get(), G_DATA_STREAM_NEWLINE_TYPE_CR_LF);
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));

  Request request;
  bool first = true;
  for (;;) {
    GCharPtr<char> line(g_data_input_stream_read_line(in.get(), nullptr, cancellable_, nullptr));
    // A client that hangs up before the blank line ends here, so its request is neither recorded
    // nor answered.
    if (!line) return;
    const std::string text(line.get());
    if (text.empty()) break;
    if (first) {
      std::istringstream words(text);
      std::string method;
      words >> method >> request.path;
      first = false;
    } else if (g_ascii_strncasecmp(text.c_str(), "Range: bytes=", 13) == 0) {
      // The number ends at the dash: "Range: bytes=100-" gives 100. An end offset after the dash
      // is not looked at.
      request.range_start = std::stoull(text.substr(13));
    }
  }

  std::optional<std::filesystem::path> file;
  std::optional<std::uint64_t> cut;
  bool ignore_ranges = false;
  std::uint64_t rate = 0;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (auto it = files_.find(request.path); it != files_.end()) file = it->second;
    // Taking the value and clearing it in one step makes the cut apply to one request, whichever
    // comes next; a 404 or 416 uses it up too.
    cut = std::exchange(cut_after_, std::nullopt);
    ignore_ranges = ignore_ranges_;
    rate = rate_;
  }
  if (!file) {
    write_all(out, status_line(404) + "Content-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  std::ifstream stream(*file, std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(stream)), {});
  const std::uint64_t size = body.size();
  std::uint64_t start = 0;
  std::string head;
  if (request.range_start && !ignore_ranges) {
    start = *request.range_start;
    // An offset equal to the size is refused as well, since no byte is left to send. A client that
    // resumes a complete file therefore gets 416 with the size.
    if (start >= size) {
      write_all(out, status_line(416) + "Content-Range: bytes */" + std::to_string(size) +
                         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    head = status_line(206) + "Content-Range: bytes " + std::to_string(start) + "-" +
           std::to_string(size - 1) + "/" + std::to_string(size) + "\r\n";
  } else {
    head = status_line(200);
  }
  // For a 1000-byte file and offset 100 this announces 900 bytes, with Content-Range 100-999/1000
  // above. The length is not reduced for a cut, so the client can tell that the body ended early.
  head += "Content-Length: " + std::to_string(size - start) +
          "\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\n";
  if (!write_all(out, head)) return;
  std::uint64_t length = size - start;
  if (cut && *cut < length) length = *cut;
  if (rate == 0) {
    write_all(out, body.substr(start, length));
    return;
  }
  // Ten slices a second; a client that hangs up, or the server's end, stops it.
  const std::uint64_t slice = std::max<std::uint64_t>(rate / 10, 1);
  // At 1000 bytes a second each slice is 100 bytes. Rates below 10 would give a slice of 0, so it
  // is raised to 1 to keep this loop advancing.
  for (std::uint64_t sent = 0; sent < length; sent += slice) {
    if (g_cancellable_is_cancelled(cancellable_) ||
        !write_all(out, body.substr(start + sent, std::min(slice, length - sent)))) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace vocette::test
