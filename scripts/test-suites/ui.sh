#!/usr/bin/env bash
# The page's tests: Vitest for stores and logic, then the browser tests in Debian's Chromium
# against the built page. Ends with one line "N passed, N failed" over both.
set -uo pipefail
cd "$(dirname "$0")/../../ui"
if [ ! -f package.json ]; then echo "0 passed, 0 failed"; exit 0; fi
if [ ! -f dist/index.html ] || [ ! -d node_modules ]; then bash ../scripts/build-ui.sh || { echo "0 passed, 1 failed"; exit 1; }; fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0
npx vitest run --reporter=default --reporter=json --outputFile="$out/unit.json" || status=1
npx vitest run --config vitest.e2e.config.ts --reporter=default --reporter=json --outputFile="$out/e2e.json" || status=1

node -e '
const fs = require("fs");
let passed = 0, failed = 0;
for (const file of process.argv.slice(1)) {
  if (!fs.existsSync(file)) { failed += 1; continue; }
  const report = JSON.parse(fs.readFileSync(file, "utf8"));
  passed += report.numPassedTests;
  failed += report.numFailedTests;
  if (report.numFailedTests === 0 && !report.success) failed += 1;
}
console.log(`${passed} passed, ${failed} failed`);
' "$out/unit.json" "$out/e2e.json"
exit $status
