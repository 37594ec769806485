#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the build tree into a temporary prefix and checks what lands where.
# usage: install_test.sh CMAKE BUILD_DIR CONFIGURED_BINDIR BENCHMARK_FIXTURES(ON|OFF)
#                        REFERENCE_WORKER(ON|OFF) MAN_PAGES(ON|OFF) USER_UNIT_DIR
set -eu
cmake=$1
build=$2
bindir=$3
fixtures=$4
reference=$5
man=$6
unitdir=$7
prefix=$(mktemp -d "${TMPDIR:-/tmp}/vocette-install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "install_test: $*" >&2; exit 1; }

[ -x "$prefix/bin/vocette-diagnostics" ] || fail "bin/vocette-diagnostics missing"
[ -x "$prefix/bin/vocette-daemon" ] || fail "bin/vocette-daemon missing"
[ -x "$prefix/bin/vocette-dictate" ] || fail "bin/vocette-dictate missing"
[ -x "$prefix/bin/vocette-models" ] || fail "bin/vocette-models missing"

# The activation file names the service, the daemon at its configured place (which a later
# --prefix does not move; the daemon's own fixed paths do not move either) and the user
# unit that the session's systemd starts in its place.
service="$prefix/share/dbus-1/services/com.brenvik.Vocette.service"
[ -f "$service" ] || fail "D-Bus service file missing"
expected=$(printf '[D-BUS Service]\nName=com.brenvik.Vocette\nExec=%s/vocette-daemon\nSystemdService=vocette.service' "$bindir")
# Comment lines (the licence line) are not part of what the bus reads.
[ "$(grep -v '^#' "$service")" = "$expected" ] || fail "unexpected service file: $(cat "$service")"

# The user unit lands under the prefix given at install time, starts the same daemon and
# counts as started once the daemon owns its name.
unit="$prefix/$unitdir/vocette.service"
[ -f "$unit" ] || fail "systemd user unit missing from $unitdir"
for line in Type=dbus BusName=com.brenvik.Vocette "ExecStart=$bindir/vocette-daemon"; do
  grep -qx "$line" "$unit" || fail "user unit lacks $line"
done
if command -v systemd-analyze >/dev/null; then
  # --user verification wants a user manager; the unit's syntax is what matters here.
  out=$(systemd-analyze verify --man=no "$unit" 2>&1 | grep -v 'vocette-daemon.*is not executable' \
        | grep -iE 'unknown|invalid|failed to parse' || true)
  [ -z "$out" ] || fail "user unit: $out"
fi

# A man page for every program.
if [ "$man" = ON ]; then
  for page in vocette-daemon vocette-dictate vocette-diagnostics; do
    f="$prefix/share/man/man1/$page.1"
    [ -f "$f" ] || fail "man page $page.1 missing"
    grep -q "^\.TH \"\?$page\"\? \"\?1" "$f" || fail "man page $page.1 has no title line"
  done
fi

schemas="$prefix/share/glib-2.0/schemas"
[ -f "$schemas/com.brenvik.vocette.gschema.xml" ] || fail "schema missing"
glib-compile-schemas --strict "$schemas" || fail "installed schema does not compile"

# The benchmark recordings, when the build makes them, land beside the models with a
# manifest whose checksums match the installed files.
if [ "$fixtures" = ON ]; then
  bench="$prefix/share/brenvik-whisper-framework/benchmark"
  for f in en-short.wav zh-short.wav; do
    [ -f "$bench/$f" ] || fail "benchmark recording $f missing"
    sum=$(sha256sum "$bench/$f" | cut -d' ' -f1)
    grep -q "\"$f\", \"sha256\": \"$sum\"" "$bench/manifest.json" \
      || fail "manifest checksum of $f does not match"
  done
fi

# The reference worker stands where the service starts its recognition worker, with a
# model file for every model word, each big enough to count as installed; the speech
# detection model is the published Silero v6.2, and our WebRTC settings lie beside it.
if [ "$reference" = ON ]; then
  [ -x "$prefix/libexec/brenvik-whisper-worker" ] || fail "libexec/brenvik-whisper-worker missing"
  for m in ggml-tiny.bin ggml-base.bin ggml-small.bin; do
    f="$prefix/share/brenvik-whisper-framework/models/$m"
    [ -f "$f" ] || fail "model file $m missing"
    [ "$(stat -c %s "$f")" -gt 999999 ] || fail "model file $m is too small to count as installed"
  done
  f="$prefix/share/brenvik-whisper-framework/models/ggml-silero-v6.2.0.bin"
  [ -f "$f" ] || fail "the speech-detection model is missing"
  [ "$(sha256sum "$f" | cut -d' ' -f1)" = 2aa269b785eeb53a82983a20501ddf7c1d9c48e33ab63a41391ac6c9f7fb6987 ] \
    || fail "the speech-detection model is not Silero v6.2"
  [ -f "$prefix/share/brenvik-whisper-framework/webrtc-speech-detection.bin" ] \
    || fail "the WebRTC speech-detection settings are missing"
fi

# The installed program runs on its own; with no session bus it says so.
status=0
err=$(DBUS_SESSION_BUS_ADDRESS="unix:path=$prefix/no-bus" "$prefix/bin/vocette-diagnostics" \
      2>&1 >"$prefix/out") || status=$?
[ "$status" -eq 1 ] || fail "exit status $status"
[ ! -s "$prefix/out" ] || fail "unexpected standard output"
[ "$err" = "No compatible running voice session. Start dictation, then export before closing it." ] \
  || fail "unexpected message: $err"
echo "installed into $prefix: ok"
