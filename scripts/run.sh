#!/usr/bin/env bash
# Starts the program: with a window when there is a display, else headless.
set -euo pipefail
bin="$1"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "make run: no display found, starting headless (JSON lines on stdin/stdout; Ctrl-D ends it)"
  exec "$bin" --headless
fi
exec env GDK_BACKEND=x11 "$bin"
