#!/usr/bin/env bash
# Runs one ctest selection N times in a row, to find tests that fail by
# chance (a deadline that a loaded machine runs out, a race):
#   tools/repeat.sh [--load K] N BUILD_DIR [ctest arguments...]
#   tools/repeat.sh 5 build/tsan -L concurrent -j 16
#   tools/repeat.sh --load 8 3 build/asan -j 8
# The sanitizer settings are tools/test.sh's. With --load K, K busy loops run
# beside the tests the whole time. Every round runs; each one's output is
# kept in REPEAT_LOGS (default build/repeat/) as round-N.log, one line per
# round says whether it passed or which tests failed, and the exit status is
# non-zero when any round failed.
set -euo pipefail
cd "$(dirname "$0")/.."
load=0
if [[ "${1:-}" == "--load" ]]; then
  load=$2
  shift 2
fi
if (($# < 2)); then
  echo "usage: tools/repeat.sh [--load K] N BUILD_DIR [ctest arguments...]" >&2
  exit 2
fi
rounds=$1
dir=$2
shift 2
source tools/test_env.sh
logs=${REPEAT_LOGS:-build/repeat}
mkdir -p "$logs"

loaders=()
stop_load() {
  for pid in "${loaders[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop_load EXIT
for ((i = 0; i < load; i++)); do
  (while :; do :; done) &
  loaders+=("$!")
done

failed=0
for ((r = 1; r <= rounds; r++)); do
  log=$logs/round-$r.log
  if ctest --test-dir "$dir" --output-on-failure "$@" >"$log" 2>&1; then
    echo "round $r: passed ($(grep -oE 'tests failed out of [0-9]+' "$log" | tail -n 1 || true))"
  else
    failed=$((failed + 1))
    echo "round $r: FAILED: $(sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^\s+[0-9]+ - ' |
      sed -E 's/^\s+[0-9]+ - //' | tr '\n' ';' || true) (log: $log)"
  fi
done
echo "$((rounds - failed)) of $rounds rounds passed"
((failed == 0))
