#!/bin/sh
# Installs the build tree into a temporary prefix and checks what lands where.
# usage: install_test.sh CMAKE BUILD_DIR CONFIGURED_BINDIR BENCHMARK_FIXTURES(ON|OFF)
#                        REFERENCE_WORKER(ON|OFF)
set -eu
cmake=$1
build=$2
bindir=$3
fixtures=$4
reference=$5
prefix=$(mktemp -d "${TMPDIR:-/tmp}/vocette-install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "install_test: $*" >&2; exit 1; }

[ -x "$prefix/bin/vocette-diagnostics" ] || fail "bin/vocette-diagnostics missing"
[ -x "$prefix/bin/vocette-daemon" ] || fail "bin/vocette-daemon missing"
[ -x "$prefix/bin/vocette-dictate" ] || fail "bin/vocette-dictate missing"
[ -x "$prefix/bin/vocette-models" ] || fail "bin/vocette-models missing"

# The activation file names the service and the daemon at its configured place, which a
# later --prefix does not move (the daemon's own fixed paths do not move either).
service="$prefix/share/dbus-1/services/com.brenvik.Vocette.service"
[ -f "$service" ] || fail "D-Bus service file missing"
expected=$(printf '[D-BUS Service]\nName=com.brenvik.Vocette\nExec=%s/vocette-daemon' "$bindir")
[ "$(cat "$service")" = "$expected" ] || fail "unexpected service file: $(cat "$service")"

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
# model file for every model word, each big enough to count as installed.
if [ "$reference" = ON ]; then
  [ -x "$prefix/libexec/brenvik-whisper-worker" ] || fail "libexec/brenvik-whisper-worker missing"
  for m in ggml-tiny.bin ggml-base.bin ggml-small.bin ggml-silero-v6.2.0.bin; do
    f="$prefix/share/brenvik-whisper-framework/models/$m"
    [ -f "$f" ] || fail "model file $m missing"
    [ "$(stat -c %s "$f")" -gt 999999 ] || fail "model file $m is too small to count as installed"
  done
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
