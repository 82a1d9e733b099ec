#!/usr/bin/env bash
# Installs what is missing, builds the debug configuration (AddressSanitizer + UndefinedBehaviorSanitizer) and runs
# every test headless: an X server from xvfb-run, a private session bus from dbus-run-session.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset debug
cmake --build --preset debug

export WEBKIT_DISABLE_COMPOSITING_MODE=1
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
# GTK, GLib and WebKit keep process-lifetime allocations; suppress those, not ours.
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

xvfb-run -a -s "-screen 0 1920x1080x24" \
  dbus-run-session -- \
  ctest --preset debug --output-on-failure "$@"
