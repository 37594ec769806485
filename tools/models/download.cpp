// SPDX-License-Identifier: GPL-3.0-or-later
#include "download.h"

#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "fd_io.h"
#include "raii.h"

namespace vocette::models_tool {
namespace {

// Downloads a file in pieces onto the end of what an earlier attempt left. The descriptor's file
// length is the only record of progress: it sets the range asked for, and the status of the answer
// decides whether to append, start over or give up. Bytes are then copied until the stream ends
// and the count is compared with the announced total.
constexpr guint kTimeoutSeconds = 60;
constexpr gsize kChunk = 256 * 1024;

// Library messages may end in a period or newline; the callers add their own punctuation after
// them.
std::string strip_period(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == '\n')) text.pop_back();
  return text;
}

}  // namespace

bool downloadable_address(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  const bool ok =
      scheme &&
      (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0) &&
      host && *host;
  g_uri_unref(uri);
  return ok;
}

std::expected<std::uint64_t, std::string> download_into(const std::string& url, int fd,
                                                        const std::string& user_agent,
                                                        const Progress& progress) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(std::string("Cannot use the partial download file: ") +
                           std::strerror(errno) + ".");
  }
  std::uint64_t have = static_cast<std::uint64_t>(st.st_size);
  // Writes must continue after the bytes already there, wherever the descriptor stood.
  if (::lseek(fd, 0, SEEK_END) < 0) {
    return std::unexpected(std::string("Cannot use the partial download file: ") +
                           std::strerror(errno) + ".");
  }

  GObjectPtr<SoupSession> session(
      soup_session_new_with_options("timeout", kTimeoutSeconds, "idle-timeout", kTimeoutSeconds,
                                    "user-agent", user_agent.c_str(), nullptr));
  GObjectPtr<SoupMessage> message(soup_message_new("GET", url.c_str()));
  if (!message) return std::unexpected("The address " + url + " is not a valid URL.");
  SoupMessageHeaders* request = soup_message_get_request_headers(message.get());
  // An end of -1 asks for everything from this offset on.
  if (have > 0) soup_message_headers_set_range(request, static_cast<goffset>(have), -1);

  GErrorSlot error;
  GObjectPtr<GInputStream> body(
      soup_session_send(session.get(), message.get(), nullptr, error.out()));
  if (!body) {
    return std::unexpected("Cannot download " + url + ": " + strip_period(error.message()) + ".");
  }
  const guint status = soup_message_get_status(message.get());
  SoupMessageHeaders* response = soup_message_get_response_headers(message.get());
  std::optional<std::uint64_t> total;
  // With 1000 bytes here, "Content-Range: bytes 1000-4999/5000" gives start 1000, which matches,
  // and a total of 5000. Any other start would leave a gap or a repeat in the file.
  if (status == SOUP_STATUS_PARTIAL_CONTENT && have > 0) {
    goffset start = 0, end = 0, length = -1;
    if (!soup_message_headers_get_content_range(response, &start, &end, &length) ||
        static_cast<std::uint64_t>(start) != have) {
      return std::unexpected("The server at " + url +
                             " answered the resumed download with the wrong part of the file.");
    }
    // The length stays negative when the server does not tell the whole size; total is then
    // unknown.
    if (length >= 0) total = static_cast<std::uint64_t>(length);
  } else if (status == SOUP_STATUS_OK) {
    // The server sends the whole file (it cannot resume, or nothing was here yet).
    if (have > 0 && (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)) {
      return std::unexpected(std::string("Cannot restart the partial download file: ") +
                             std::strerror(errno) + ".");
    }
    have = 0;
    const goffset length = soup_message_headers_get_content_length(response);
    if (length > 0) total = static_cast<std::uint64_t>(length);
  } else if (status == SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE && have > 0) {
    // The partial file is as long as the whole one or longer: fetch it again.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
      return std::unexpected(std::string("Cannot restart the partial download file: ") +
                             std::strerror(errno) + ".");
    }
    // The file is empty now, so the second call sends no range and cannot enter this branch again:
    // at most one extra request is made.
    return download_into(url, fd, user_agent, progress);
  } else {
    const char* reason = soup_message_get_reason_phrase(message.get());
    return std::unexpected("The server at " + url + " answered " + std::to_string(status) +
                           (reason && *reason ? std::string(" ") + reason : std::string()) + ".");
  }

  // Reported before the first read, so the caller learns how many bytes were already here.
  if (progress) progress(have, total);
  std::vector<char> buffer(kChunk);
  for (;;) {
    GErrorSlot read_error;
    const gssize n =
        g_input_stream_read(body.get(), buffer.data(), buffer.size(), nullptr, read_error.out());
    if (n < 0) {
      return std::unexpected("The download of " + url + " stopped after " + std::to_string(have) +
                             " bytes (" + strip_period(read_error.message()) +
                             "); run the same command again to resume it.");
    }
    // Zero is the end of the stream, which a connection closed early can also look like; the
    // comparison after the loop tells them apart when the total is known.
    if (n == 0) break;
    if (const int err =
            write_all(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      return std::unexpected(std::string("Cannot write the downloaded model: ") +
                             std::strerror(err) + ".");
    }
    // Counted only after the write succeeded, so the numbers in messages match what the file
    // holds.
    have += static_cast<std::uint64_t>(n);
    if (progress) progress(have, total);
  }
  if (total && have != *total) {
    return std::unexpected("The download of " + url + " stopped after " + std::to_string(have) +
                           " of " + std::to_string(*total) +
                           " bytes; run the same command again to resume it.");
  }
  return have;
}

}  // namespace vocette::models_tool
