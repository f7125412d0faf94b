#!/usr/bin/env bash
# Runs every suite (C++ through CTest, the keyring and desktop suites, the
# page's unit and browser tests) and ends with one line "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
ASAN_BUILD_DIR="${ASAN_BUILD_DIR:-build-asan}"
JOBS="${JOBS:-$(nproc)}"
passed=0
failed=0
status=0
logs="$BUILD_DIR/test-logs"
mkdir -p "$logs"

# Adds the counts of one suite; a suite that ran nothing but failed counts as one failure.
count() {
  local name="$1" p="$2" f="$3" rc="$4"
  passed=$((passed + p))
  failed=$((failed + f))
  if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then failed=$((failed + 1)); fi
  [ "$rc" -ne 0 ] && status=1
  echo "suite $name: $p passed, $f failed"
}

run_ctest() {
  local name="$1" dir="$2"; shift 2
  local out="$logs/$name.log"
  (cd "$dir" && ctest --output-on-failure -j "$JOBS" "$@") >"$out" 2>&1
  local rc=$?
  local total fails
  total=$(grep -oE 'tests failed out of [0-9]+' "$out" | grep -oE '[0-9]+$' | tail -1)
  fails=$(grep -oE '[0-9]+ tests failed out of' "$out" | grep -oE '^[0-9]+' | tail -1)
  total=${total:-0}; fails=${fails:-0}
  if [ "$rc" -ne 0 ]; then sed -n '/The following tests FAILED/,$p' "$out"; grep -E '\*\*\*Failed|Exception|Timeout' "$out" | head -40; fi
  count "$name" $((total - fails)) "$fails" "$rc"
}

run_ctest cpp "$BUILD_DIR" -LE 'keyring|gui'

for suite in scripts/test-suites/*.sh; do
  [ -f "$suite" ] || continue
  name=$(basename "$suite" .sh)
  out="$logs/$name.log"
  BUILD_DIR="$BUILD_DIR" bash "$suite" >"$out" 2>&1
  rc=$?
  line=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$out" | tail -1)
  p=$(echo "$line" | awk '{print $1}'); f=$(echo "$line" | awk '{print $3}')
  [ "$rc" -ne 0 ] && tail -40 "$out"
  count "$name" "${p:-0}" "${f:-0}" "$rc"
done

if [ -n "${SANITIZE:-}" ]; then
  if [ ! -f "$ASAN_BUILD_DIR/build.ninja" ]; then
    cmake -S . -B "$ASAN_BUILD_DIR" -G Ninja -DORVIK_SANITIZE=ON -DORVIK_WERROR=ON -DORVIK_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug >"$logs/asan-configure.log" 2>&1
  fi
  if cmake --build "$ASAN_BUILD_DIR" -j "$JOBS" >"$logs/asan-build.log" 2>&1; then
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 run_ctest sanitizers "$ASAN_BUILD_DIR" -LE 'keyring|gui'
  else
    tail -60 "$logs/asan-build.log"
    count sanitizers 0 1 1
  fi
fi

echo "$passed passed, $failed failed"
exit $status
