#!/usr/bin/env bash
# Installs everything, builds Kestrune and starts the desktop application.
# Without a display it runs under a virtual one.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target kestrune -j "$(nproc)"

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  exec xvfb-run -a ./build-release/src/kestrune
fi
exec ./build-release/src/kestrune
