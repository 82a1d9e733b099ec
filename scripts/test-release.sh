#!/usr/bin/env bash
# Builds the release configuration with warnings as errors and runs its unit tests headless.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset ci-release
cmake --build --preset ci-release

export WEBKIT_DISABLE_COMPOSITING_MODE=1
xvfb-run -a -s "-screen 0 1920x1080x24" \
  dbus-run-session -- \
  ctest --preset ci-release --output-on-failure "$@"
