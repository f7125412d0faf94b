#!/usr/bin/env bash
# Runs the tests labelled "keyring" against a real gnome-keyring in a private
# D-Bus session with its own HOME, and ends with "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR="$(cd "${BUILD_DIR:-build}" && pwd)"

if [ -z "${ORVIK_KEYRING_SESSION:-}" ]; then
  home="$(mktemp -d "${TMPDIR:-/tmp}/orvik-keyring-XXXXXX")"
  chmod 0700 "$home"
  mkdir -m 0700 "$home/runtime"
  ORVIK_KEYRING_SESSION=1 HOME="$home" XDG_RUNTIME_DIR="$home/runtime" \
    XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
    XDG_STATE_HOME="$home/.local/state" \
    dbus-run-session -- bash "$0"
  rc=$?
  rm -rf "$home"
  exit $rc
fi

# Inside the session: unlock (and so create) the login keyring, then test.
printf PASS | gnome-keyring-daemon --unlock --components=secrets >/dev/null
out="$(mktemp)"
(cd "$BUILD_DIR" && ctest --output-on-failure -L keyring) >"$out" 2>&1
rc=$?
cat "$out"
total=$(grep -oE 'tests failed out of [0-9]+' "$out" | grep -oE '[0-9]+$' | tail -1)
fails=$(grep -oE '[0-9]+ tests failed out of' "$out" | grep -oE '^[0-9]+' | tail -1)
rm -f "$out"
total=${total:-0}; fails=${fails:-0}
if [ "$rc" -ne 0 ] && [ "$fails" -eq 0 ]; then fails=1; fi
echo "$((total - fails)) passed, $fails failed"
exit $rc
