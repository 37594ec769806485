// SPDX-License-Identifier: GPL-3.0-or-later
#include "bus_session.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include "install_paths.h"
#include "main_context.h"

namespace vocette::dictate {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kBusStartLimit = 10s;
constexpr auto kServiceStartLimit = 10s;
constexpr auto kQuitLimit = 10s;
constexpr int kCallTimeoutMs = 5000;
constexpr std::string_view kDaemonPrefix = "brenvik-whisper-framework: ";

// Only what a session bus for one user's programs needs.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// The first line the program wrote, or everything up to `limit`.
std::expected<std::string, std::string> read_line(int fd, std::chrono::milliseconds limit) {
  std::string text;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  // The deadline is set once before the loop, so output that trickles in without a newline cannot
  // extend the wait.
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    // The cast drops fractions, so 0.4 ms left already counts as none. Leaving here also keeps a
    // negative timeout from poll, which would wait without end.
    if (left <= 0ms) return std::unexpected("it printed no address in time");
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // Zero means that poll ran out of time; the check at the top of the loop then reports it.
    if (ready <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 bytes is the end of the pipe: the program closed its output without completing a
    // line.
    if (n <= 0) return std::unexpected("it ended before printing its address");
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text.substr(0, text.find('\n'));
}

// "Vocette settings schema is not installed" from the daemon's one start-up line.
std::string daemon_reason(const std::string& stderr_text) {
  std::string line = stderr_text.substr(0, stderr_text.find('\n'));
  // A line without the prefix is returned as it is, and empty input gives an empty reason, which
  // callers test for.
  if (line.starts_with(kDaemonPrefix)) line.erase(0, kDaemonPrefix.size());
  return line;
}

// Adds the full stop only where it is missing, so "timed out" and "timed out." both end with one.
// Empty text stays empty.
std::string as_sentence(std::string text) {
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

}  // namespace

std::expected<std::unique_ptr<PrivateBus>, std::string> PrivateBus::start() {
  GCharPtr<> program(g_find_program_in_path("dbus-daemon"));
  if (!program)
    return std::unexpected(
        "Cannot start a private session bus: dbus-daemon is not installed (Debian package "
        "dbus-daemon). Or join a running bus with --bus ADDRESS.");
  // Owns everything made from here on, so each early return below also stops the bus daemon and
  // removes its directory.
  std::unique_ptr<PrivateBus> bus(new PrivateBus());
  GErrorSlot error;
  GCharPtr<> dir(g_dir_make_tmp("vocette-dictate-XXXXXX", error.out()));
  if (!dir)
    return std::unexpected("Cannot make a directory for a private session bus: " + error.message() +
                           ".");
  bus->dir_ = dir.get();
  std::string config = kBusConfig;
  // The socket lies in the fresh temporary directory, so its path differs for each private bus.
  // The 8 is the length of "@SOCKET@".
  config.replace(config.find("@SOCKET@"), 8, (bus->dir_ / "bus").string());
  const fs::path config_file = bus->dir_ / "bus.conf";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // dbus-daemon reads it.
  std::ofstream(config_file) << config;

  // With --nofork the spawned process is the bus itself, so stopping the child stops the bus. The
  // address goes to descriptor 1, the pipe read below.
  auto spawned = ChildProcess::spawn(
      {program.get(), "--config-file=" + config_file.string(), "--nofork", "--print-address=1"},
      environment_for_bus(""), /*pipe_stdout=*/true);
  if (!spawned)
    return std::unexpected("Cannot start a private session bus: " + spawned.error() + ".");
  bus->daemon_ = std::move(*spawned);
  UniqueFd out = bus->daemon_->take_stdout_pipe();
  auto address = read_line(out.get(), kBusStartLimit);
  if (!address || address->empty()) {
    std::string why = address ? "it printed an empty address" : address.error();
    // Gives a failing dbus-daemon a moment to finish, so that its own explanation can be added to
    // the message.
    bus->daemon_->wait_for_exit(100ms);
    const std::string said = bus->daemon_->stderr_text();
    return std::unexpected("Cannot start a private session bus: " + why +
                           (said.empty() ? "." : ": " + as_sentence(daemon_reason(said))));
  }
  bus->address_ = *address;
  return bus;
}

PrivateBus::~PrivateBus() {
  // The bus is stopped before its directory, which holds its socket and configuration, is removed.
  // The error code overload keeps a failed removal from throwing out of the destructor.
  daemon_.reset();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// Order matters: connect, take the shell's name, watch for the service, then use a running one or
// start our own. Every failure returns a sentence, and the half-built session is torn down by its
// destructor.
std::expected<std::unique_ptr<BusSession>, std::string> BusSession::open(
    const std::optional<std::string>& address, TerminalPrinter& printer,
    const Interrupts& interrupts) {
  // Callbacks get the raw pointer to this object. It lives on the heap, so the pointer stays valid
  // when the unique_ptr is handed to the caller.
  std::unique_ptr<BusSession> session(new BusSession());
  if (address) {
    session->address_ = *address;
  } else {
    auto bus = PrivateBus::start();
    if (!bus) return std::unexpected(bus.error());
    session->private_bus_ = std::move(*bus);
    session->address_ = session->private_bus_->address();
    printer.progress("Started a private session bus at " + session->address_ + ".");
  }

  GErrorSlot error;
  session->connection_.reset(g_dbus_connection_new_for_address_sync(
      session->address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error.out()));
  if (!session->connection_)
    return std::unexpected("Cannot connect to the bus at " + session->address_ + ": " +
                           as_sentence(error.message()));
  // Losing the bus is reported as a sentence, not by GIO ending the process.
  g_dbus_connection_set_exit_on_close(session->connection_.get(), FALSE);
  session->closed_handler_ = g_signal_connect(session->connection_.get(), "closed",
                                              G_CALLBACK(&BusSession::on_closed), session.get());

  // Done before any service is started, so that a new daemon finds the shell's name already owned.
  if (auto owned = session->own_shell(); !owned) return std::unexpected(owned.error());

  GVariantPtr has_owner(g_dbus_connection_call_sync(
      session->connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, error.out()));
  if (!has_owner) return std::unexpected("The bus did not answer: " + as_sentence(error.message()));
  gboolean running = FALSE;
  g_variant_get(has_owner.get(), "(b)", &running);

  // Watching starts before the daemon does, so its arrival is not missed. The callbacks run from
  // the main context, which is why the waits below iterate it instead of sleeping.
  session->service_watch_ = g_bus_watch_name_on_connection(
      session->connection_.get(), kBusName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      &BusSession::on_service_appeared, &BusSession::on_service_vanished, session.get(), nullptr);
  if (running) {
    printer.progress("Using the Vocette service already running on this bus.");
    // The name is known to be owned, but service_owner_ is filled only by the callback. A timeout
    // is not reported here; the empty owner is caught below.
    iterate_until(
        [&] { return session->service_seen_ || interrupts.count() > 0 || interrupts.terminated(); },
        kServiceStartLimit);
  } else if (auto started = session->start_daemon(printer, interrupts); !started) {
    return std::unexpected(started.error());
  }
  // Both branches can end early on an interrupt without an error, so it is checked here before the
  // owner is.
  if (interrupts.count() > 0 || interrupts.terminated()) return std::unexpected("Interrupted.");
  if (session->service_owner_.empty())
    return std::unexpected("The Vocette service left the bus before the dictation began.");
  return session;
}

std::expected<void, std::string> BusSession::own_shell() {
  GErrorSlot error;
  // The D-Bus flag that makes the request fail at once when the name is taken, instead of waiting
  // in line for it.
  constexpr guint32 kDoNotQueue = 4;
  GVariantPtr reply(g_dbus_connection_call_sync(
      connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", kShellName, kDoNotQueue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, error.out()));
  if (!reply)
    return std::unexpected(std::string("Cannot own ") + kShellName + " on the bus at " + address_ +
                           ": " + as_sentence(error.message()));
  guint32 result = 0;
  g_variant_get(reply.get(), "(u)", &result);
  constexpr guint32 kPrimaryOwner = 1;
  constexpr guint32 kAlreadyOwner = 4;
  // Already owning the name on this connection is as good as having just received it. Any other
  // answer means that another connection holds it.
  if (result != kPrimaryOwner && result != kAlreadyOwner)
    return std::unexpected(
        std::string(kShellName) + " is already owned on the bus at " + address_ +
        ": another shell drives dictation there, and the Vocette service obeys only it. Run "
        "vocette-dictate without --bus to dictate on a private bus.");
  return {};
}

// Returns success once the service owns its name, and also on an interrupt, which open() then
// turns into "Interrupted.".
std::expected<void, std::string> BusSession::start_daemon(TerminalPrinter& printer,
                                                          const Interrupts& interrupts) {
  if (!g_file_test(kInstalledDaemon, G_FILE_TEST_IS_EXECUTABLE))
    return std::unexpected(std::string("The Vocette service is not installed at ") +
                           kInstalledDaemon + ". Install Vocette (cmake --install).");
  auto spawned = ChildProcess::spawn({kInstalledDaemon}, environment_for_bus(address_));
  if (!spawned)
    return std::unexpected(std::string("Cannot start ") + kInstalledDaemon + ": " +
                           as_sentence(spawned.error()));
  daemon_ = std::move(*spawned);
  printer.progress("Starting the Vocette service (" + std::string(kInstalledDaemon) + ").");
  // Watching for the daemon's exit as well ends the wait at once when it fails during start-up,
  // instead of after the full 10 seconds.
  const bool up = iterate_until(
      [&] {
        return !service_owner_.empty() || daemon_->exited() || interrupts.count() > 0 ||
               interrupts.terminated();
      },
      kServiceStartLimit);
  // Looks at the state itself, not at the result of the wait, because the wait also ends when the
  // daemon exits.
  if (!service_owner_.empty() || interrupts.count() > 0 || interrupts.terminated()) return {};
  if (daemon_->exited()) {
    const std::string reason = daemon_reason(daemon_->stderr_text());
    if (!reason.empty())
      return std::unexpected("The Vocette service could not start: " + as_sentence(reason));
    return std::unexpected("The Vocette service ended as it started (" + daemon_->how_it_ended() +
                           ") without saying why.");
  }
  (void)up;
  return std::unexpected("The Vocette service did not appear on the bus within 10 seconds.");
}

void BusSession::on_service_appeared(GDBusConnection*, const char*, const char* owner,
                                     gpointer self) {
  auto* session = static_cast<BusSession*>(self);
  // Stays true after the service leaves, unlike service_owner_, so the wait in open() ends even if
  // the service came and went.
  session->service_seen_ = true;
  session->service_owner_ = owner;
}

void BusSession::on_service_vanished(GDBusConnection*, const char*, gpointer self) {
  auto* session = static_cast<BusSession*>(self);
  // The first report of a name not yet owned is no departure.
  if (!session->service_owner_.empty()) session->service_left_ = true;
  session->service_owner_.clear();
}

void BusSession::on_closed(GDBusConnection*, gboolean, GError*, gpointer self) {
  static_cast<BusSession*>(self)->closed_ = true;
}

// Returns nothing when there is nothing to report, otherwise a sentence on how the service ended.
std::optional<std::string> BusSession::shut_down() {
  // daemon_ is set only when start_daemon launched the service, so one that was already running on
  // a joined bus is left alone.
  if (!daemon_ || daemon_->exited()) return std::nullopt;
  // Without a bus or an owner there is nobody to ask, and only the wait below remains. The reply
  // is ignored, since the exit status shows whether Quit worked.
  if (!closed_ && !service_owner_.empty()) {
    GVariantPtr reply(g_dbus_connection_call_sync(
        connection_.get(), kBusName, kObjectPath, kInterfaceName, "Quit", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr));
  }
  // Only an exit with status 0 counts as a proper end; a process still running after 10 seconds is
  // terminated below.
  if (daemon_->wait_for_exit(kQuitLimit) && daemon_->exited_with(0)) return std::nullopt;
  if (!daemon_->exited()) {
    daemon_->terminate();
    return "The Vocette service did not quit in time and was stopped.";
  }
  return "The Vocette service ended with " + daemon_->how_it_ended() + ".";
}

BusSession::~BusSession() {
  // The watch and the signal handler hold a raw pointer to this object, so both go first; closing
  // the connection would otherwise call on_closed during destruction.
  if (service_watch_) g_bus_unwatch_name(service_watch_);
  if (connection_) {
    if (closed_handler_) g_signal_handler_disconnect(connection_.get(), closed_handler_);
    g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  }
  // The daemon goes before the bus it runs on.
  daemon_.reset();
  private_bus_.reset();
}

}  // namespace vocette::dictate
