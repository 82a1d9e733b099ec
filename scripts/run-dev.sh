#!/usr/bin/env bash
# Installs what is missing, builds a development build and starts it against the local demo
# page (http://localhost:3000/) and the local dev backend (http://localhost:8080).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset dev
cmake --build --preset dev

python3 dev/serve.py &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
# Wait until the demo page answers.
for _ in $(seq 50); do
  python3 -c 'import urllib.request; urllib.request.urlopen("http://localhost:3000/")' 2>/dev/null && break
  sleep 0.1
done
./build/dev/quillmoor "$@"
