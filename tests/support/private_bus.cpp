// SPDX-License-Identifier: GPL-3.0-or-later
#include "private_bus.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "raii.h"
#include "wait_until.h"

namespace vocette::test {
namespace {

constexpr const char* kBusVariables[] = {"DBUS_SESSION_BUS_ADDRESS", "DBUS_STARTER_ADDRESS",
                                         "DBUS_STARTER_BUS_TYPE"};
// Cleared by GTestDBus although a bus address makes them irrelevant to GIO.
constexpr const char* kBystanderVariables[] = {"DISPLAY", "XDG_RUNTIME_DIR"};

template <std::size_t N>
std::vector<std::pair<const char*, std::optional<std::string>>> save(
    const char* const (&names)[N]) {
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  for (const char* name : names) {
    const char* value = g_getenv(name);
    saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  return saved;
}

void restore(const std::vector<std::pair<const char*, std::optional<std::string>>>& saved) {
  for (const auto& [name, value] : saved) {
    if (value)
      g_setenv(name, value->c_str(), TRUE);
    else
      g_unsetenv(name);
  }
}

// Runs `start` with standard error going to a new temporary file, whose path it returns
// (empty when none could be made), so that a child started meanwhile writes there.
std::string with_stderr_in_file(const std::function<void()>& start) {
  GCharPtr<> path;
  char* made = nullptr;
  const int log = g_file_open_tmp("vocette-test-bus-XXXXXX.log", &made, nullptr);
  path.reset(made);
  const int saved = log >= 0 ? dup(STDERR_FILENO) : -1;
  if (saved < 0) {
    if (log >= 0) close(log);
    start();
    return "";
  }
  fflush(stderr);
  dup2(log, STDERR_FILENO);
  close(log);
  start();
  dup2(saved, STDERR_FILENO);
  close(saved);
  return path.get();
}

// The bus daemon's messages, less the complaint of a root without CAP_SYS_RESOURCE
// (as in a container) that it may not raise its descriptor limit: noise in every run.
void pass_on_log(const std::string& path) {
  if (path.empty()) return;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.contains("Failed to set fd limit")) std::fprintf(stderr, "%s\n", line.c_str());
  std::remove(path.c_str());
}

}  // namespace

PrivateBus::PrivateBus(const std::vector<std::filesystem::path>& service_dirs) {
  if (!GCharPtr<>(g_find_program_in_path("dbus-daemon"))) {
    error_ = "dbus-daemon is not installed";
    return;
  }
  bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
  for (const auto& dir : service_dirs) g_test_dbus_add_service_dir(bus_, dir.c_str());
  saved_bus_variables_ = save(kBusVariables);
  const auto bystanders = save(kBystanderVariables);
  // Only the bus daemon starts in this window; this process's own writes to standard
  // error in it (from another thread) would land in the log too.
  log_path_ = with_stderr_in_file([&] { g_test_dbus_up(bus_); });
  restore(bystanders);
  const char* address = g_test_dbus_get_bus_address(bus_);
  if (!address) {
    error_ = "the private bus did not start";
    return;
  }
  address_ = address;
  probe_ = connect(&error_);
  if (!probe_) address_.clear();
}

PrivateBus::~PrivateBus() {
  if (probe_) g_dbus_connection_close_sync(probe_.get(), nullptr, nullptr);
  probe_.reset();
  if (bus_) {
    const auto bystanders = save(kBystanderVariables);
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
    pass_on_log(log_path_);
    restore(bystanders);
    restore(saved_bus_variables_);
  }
}

GObjectPtr<GDBusConnection> PrivateBus::connect(std::string* error) const {
  GErrorSlot err;
  GObjectPtr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, err.out()));
  if (!connection) {
    if (error) *error = err.message();
    return nullptr;
  }
  // A test must survive the bus going away under it.
  g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
  return connection;
}

bool PrivateBus::has_owner(const std::string& name) const {
  if (!probe_) return false;
  GVariantPtr reply(g_dbus_connection_call_sync(
      probe_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

bool PrivateBus::wait_for_owner(const std::string& name, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return has_owner(name); }, timeout);
}

std::vector<std::string> with_environment(std::vector<std::string> env,
                                          const std::vector<std::string>& overrides) {
  for (const auto& entry : overrides) {
    const auto eq = entry.find('=');
    const std::string prefix = (eq == std::string::npos ? entry : entry.substr(0, eq)) + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    if (eq != std::string::npos) env.push_back(entry);
  }
  return env;
}

std::vector<std::string> PrivateBus::child_environment(
    const std::vector<std::string>& overrides) const {
  std::vector<std::string> env;
  char** current = g_get_environ();
  for (char** e = current; *e; ++e) env.emplace_back(*e);
  g_strfreev(current);
  env = with_environment(std::move(env), {"DBUS_SESSION_BUS_ADDRESS=" + address_});
  return with_environment(std::move(env), overrides);
}

}  // namespace vocette::test
