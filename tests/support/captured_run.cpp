// SPDX-License-Identifier: GPL-3.0-or-later
#include "captured_run.h"

#include <gio/gio.h>

#include "raii.h"

namespace vocette::test {
namespace {

// Runs a child process to its end through GSubprocess and reports its output and how it ended. A
// program that cannot be spawned returns early with only the error set. The argument and
// environment arrays borrow the caller's strings, so those must stay unchanged until the spawn.
std::vector<const char*> c_strings(const std::vector<std::string>& v) {
  std::vector<const char*> out;
  for (const auto& s : v) out.push_back(s.c_str());
  out.push_back(nullptr);
  return out;
}

std::string bytes_text(GBytes* bytes) {
  if (!bytes) return {};
  // The explicit size keeps NUL bytes in the output; an empty GBytes may have null data.
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  return std::string(data ? data : "", size);
}

}  // namespace

CapturedRun run_captured(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const char* stdout_path) {
  CapturedRun run;
  // GSubprocess gives the child /dev/null as standard input by default.
  GObjectPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      (stdout_path ? 0 : G_SUBPROCESS_FLAGS_STDOUT_PIPE) | G_SUBPROCESS_FLAGS_STDERR_PIPE)));
  if (stdout_path) g_subprocess_launcher_set_stdout_file_path(launcher.get(), stdout_path);
  auto envp = c_strings(env);
  g_subprocess_launcher_set_environ(launcher.get(), const_cast<char**>(envp.data()));
  auto args = c_strings(argv);
  GErrorSlot error;
  GObjectPtr<GSubprocess> child(
      g_subprocess_launcher_spawnv(launcher.get(), args.data(), error.out()));
  if (!child) {
    run.error = error.message();
    return run;
  }
  run.started = true;
  GBytes* out = nullptr;
  GBytes* err = nullptr;
  // Reads both pipes together, so the child cannot stall on a full one while the other is being
  // drained.
  if (!g_subprocess_communicate(child.get(), nullptr, nullptr, &out, &err, error.out())) {
    run.error = error.message();
    // The child may still be running after a failed read; killing it lets the wait below finish.
    g_subprocess_force_exit(child.get());
  }
  g_subprocess_wait(child.get(), nullptr, nullptr);
  run.out = bytes_text(out);
  run.err = bytes_text(err);
  if (out) g_bytes_unref(out);
  if (err) g_bytes_unref(err);
  // GLib allows the exit status to be read only after a normal exit. A child ended by SIGKILL
  // keeps exit_status -1 and gets term_signal 9.
  if (g_subprocess_get_if_exited(child.get())) {
    run.exited = true;
    run.exit_status = g_subprocess_get_exit_status(child.get());
  } else if (g_subprocess_get_if_signaled(child.get())) {
    run.term_signal = g_subprocess_get_term_sig(child.get());
  }
  return run;
}

}  // namespace vocette::test
