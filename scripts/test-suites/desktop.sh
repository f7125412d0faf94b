#!/usr/bin/env bash
# Runs the tests labelled "gui" against the real window: a private X server
# (Xvfb) and a private D-Bus session. Screenshots land in build/test-artifacts/.
# Ends with "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR="$(cd "${BUILD_DIR:-build}" && pwd)"

if [ -z "${ORVIK_DESKTOP_SESSION:-}" ]; then
  home="$(mktemp -d "${TMPDIR:-/tmp}/orvik-desktop-XXXXXX")"
  chmod 0700 "$home"
  # No GPU here: software rendering, without the DMA-BUF path WebKit would try first.
  ORVIK_DESKTOP_SESSION=1 HOME="$home" WEBKIT_DISABLE_DMABUF_RENDERER=1 LIBGL_ALWAYS_SOFTWARE=1 \
    xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- bash "$0"
  rc=$?
  rm -rf "$home"
  exit $rc
fi

out="$(mktemp)"
(cd "$BUILD_DIR" && ctest --output-on-failure -L gui) >"$out" 2>&1
rc=$?
cat "$out"
total=$(grep -oE 'tests failed out of [0-9]+' "$out" | grep -oE '[0-9]+$' | tail -1)
fails=$(grep -oE '[0-9]+ tests failed out of' "$out" | grep -oE '^[0-9]+' | tail -1)
rm -f "$out"
total=${total:-0}; fails=${fails:-0}
if [ "$rc" -ne 0 ] && [ "$fails" -eq 0 ]; then fails=1; fi
echo "$((total - fails)) passed, $fails failed"
exit $rc
