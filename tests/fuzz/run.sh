#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time: run.sh BUILD_DIR SECONDS
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
seconds="${2:-5}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j2
export ASAN_OPTIONS="detect_leaks=1"
for target in base64_fuzz unwrap_args_fuzz shortcut_fuzz page_message_fuzz command_args_fuzz; do
  corpus="$build/corpus-$target"
  mkdir -p "$corpus"
  cp -n "$here/seeds/$target"/* "$corpus"/ 2>/dev/null || true
  log="$build/$target.log"
  status=0
  "$build/$target" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/" "$corpus" >"$log" 2>&1 || status=$?
  grep -E "stat::number_of_executed_units|ERROR|SUMMARY" "$log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$log"
    exit "$status"
  fi
done
