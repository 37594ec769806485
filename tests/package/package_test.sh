#!/usr/bin/env bash
# The Debian package on this machine: installs it with apt-get, checks that everything is
# in place (programs, unit, activation file, compiled schema, man pages), dictates the
# demo's recordings through the installed daemon (scripts/demo --installed --check), one
# into a text field of a headless GNOME Shell through our extension and one said at the
# press (cold and warm), then
# purges it and checks that nothing it installed is left behind.
# Changes the system: run it as root (CI) or with sudo at hand.
# usage: tests/package/package_test.sh DEB DEMO_TREE
set -euo pipefail
deb=$(realpath "$1")
tree=$2
cd "$(dirname "$0")/../.."

sudo=()
((EUID == 0)) || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
fail() { echo "package_test: $*" >&2; exit 1; }
installed() { [ "$(dpkg-query -W -f='${db:Status-Status}' vocette 2>/dev/null)" = installed ]; }

# An earlier install of the same version would make apt-get keep it instead of this one.
if installed; then "${sudo[@]}" apt-get purge -y -q vocette >/dev/null; fi
"${sudo[@]}" apt-get install -y -q "$deb"
# A failed check must not leave the package on the machine for the stages after it.
trap 'if installed; then "${sudo[@]}" apt-get purge -y -q vocette >/dev/null 2>&1 || true; fi' EXIT
installed || fail "vocette is not installed after apt-get install"
files=$(dpkg -L vocette)

for f in /usr/bin/vocette-daemon /usr/bin/vocette-dictate /usr/bin/vocette-diagnostics \
  /usr/bin/vocette-models /usr/libexec/brenvik-whisper-worker /usr/libexec/brenvik-parakeet-worker; do
  [ -x "$f" ] || fail "$f missing"
done
for f in /usr/lib/systemd/user/vocette.service /usr/share/dbus-1/services/com.brenvik.Vocette.service \
  /usr/share/brenvik-whisper-framework/benchmark/manifest.json \
  /usr/share/brenvik-whisper-framework/models/ggml-base.bin \
  /usr/share/gnome-shell/extensions/vocette@brenvik.com/metadata.json \
  /usr/share/gnome-shell/extensions/vocette@brenvik.com/schemas/gschemas.compiled; do
  [ -f "$f" ] || fail "$f missing"
done
# A new install detects speech with the published Silero v6.2 model.
[ "$(sha256sum /usr/share/brenvik-whisper-framework/models/ggml-silero-v6.2.0.bin | cut -d' ' -f1)" = \
  2aa269b785eeb53a82983a20501ddf7c1d9c48e33ab63a41391ac6c9f7fb6987 ] ||
  fail "the installed speech-detection model is not Silero v6.2"
grep -qx 'SystemdService=vocette.service' /usr/share/dbus-1/services/com.brenvik.Vocette.service ||
  fail "the activation file does not name the user unit"
for page in vocette-daemon vocette-dictate vocette-diagnostics vocette-models; do
  [ -f "/usr/share/man/man1/$page.1.gz" ] || fail "man page $page.1.gz missing"
done
# The glib trigger compiled the schema into the system's schema cache.
GSETTINGS_BACKEND=memory gsettings list-keys com.brenvik.vocette >/dev/null 2>&1 ||
  fail "the settings schema is not compiled in"
# The programs run from /usr/bin: usage text, and the exporter's answer without a session.
/usr/bin/vocette-dictate --help >/dev/null || fail "vocette-dictate --help failed"
status=0
DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent /usr/bin/vocette-diagnostics >/dev/null 2>&1 ||
  status=$?
[ "$status" -eq 1 ] || fail "vocette-diagnostics without a session: exit status $status, not 1"

# Vulkan: the package needs the loader only, and Mesa's drivers are a recommendation. With
# no driver at all (the loader pointed at none) the installed worker asked for "gpu" starts,
# recognises a generated Whisper model's text and says it ran on the CPU.
dpkg-deb -f "$deb" Depends | grep -qw libvulkan1 || fail "the package does not depend on libvulkan1"
! dpkg-deb -f "$deb" Depends | grep -q mesa-vulkan-drivers ||
  fail "the package depends on a Vulkan driver"
dpkg-deb -f "$deb" Recommends | grep -q mesa-vulkan-drivers ||
  fail "the package does not recommend mesa-vulkan-drivers"
whisper_model=$(mktemp)
python3 tests/support/make_ggml_model.py --transcript "no driver needed" --out "$whisper_model"
answers=$(python3 -c '
import math, struct, sys
audio = b"".join(struct.pack("<h", int(8000 * math.sin(i * 0.17))) for i in range(32000))
sys.stdout.buffer.write(struct.pack("<I", len(audio)) + audio)' |
  VK_ICD_FILENAMES=/nonexistent/icd.json VK_DRIVER_FILES=/nonexistent/icd.json \
    GGML_VK_VISIBLE_DEVICES=0 /usr/libexec/brenvik-whisper-worker "$whisper_model" en 2 gpu 5 \
    2>/dev/null) || fail "the worker failed without a Vulkan driver"
rm -f "$whisper_model"
[ "$(grep -c '"backend":"cpu"' <<<"$answers")" -eq 2 ] &&
  grep -q '"text":"no driver needed"' <<<"$answers" ||
  fail "without a Vulkan driver the worker did not run on the CPU: $answers"

scripts/demo --installed --tree "$tree" --check
# Our shell extension types what the installed service recognised into a real text field.
if [ -x "$tree/tests/integration/extension_test" ]; then
  shell_log=$(mktemp)
  VOCETTE_REFERENCE_PREFIX=/usr "$tree/tests/integration/extension_test" \
    --gtest_filter='ExtensionTest.TheReferenceWorker*' >"$shell_log" 2>&1 || true
  cat "$shell_log"
  grep -q '^\[       OK \] ExtensionTest.TheReferenceWorker' "$shell_log" ||
    fail "the extension did not dictate into the text field with the installed service"
  rm -f "$shell_log"
fi
# What is said at the press, cold and warm, comes back whole from the installed service.
if [ -x "$tree/tests/integration/reference_daemon_test" ]; then
  press_log=$(mktemp)
  VOCETTE_REFERENCE_PREFIX=/usr "$tree/tests/integration/reference_daemon_test" \
    >"$press_log" 2>&1 || true
  cat "$press_log"
  grep -q '^\[       OK \] ReferenceDaemonTest.HearsWhatIsSaidAtThePress' "$press_log" ||
    fail "speech at the press did not come back whole from the installed service"
  rm -f "$press_log"
fi

"${sudo[@]}" apt-get purge -y -q vocette
! installed || fail "vocette is still installed after apt-get purge"
left=()
while IFS= read -r f; do
  [ "$f" != /. ] || continue
  [ -e "$f" ] || [ -L "$f" ] || continue
  # A directory may stay when another package owns it too (/usr/bin, /usr/libexec, …) or
  # still holds files of others (the compiled schema cache).
  if [ -d "$f" ] && [ ! -L "$f" ]; then
    if dpkg-query -S "$f" >/dev/null 2>&1 || [ -n "$(ls -A "$f")" ]; then continue; fi
  fi
  left+=("$f")
done <<<"$files"
((${#left[@]} == 0)) || fail "left behind after purge: ${left[*]}"
! GSETTINGS_BACKEND=memory gsettings list-keys com.brenvik.vocette >/dev/null 2>&1 ||
  fail "the settings schema is still compiled in after purge"
echo "package_test: installed, dictated through, purged without a trace"
