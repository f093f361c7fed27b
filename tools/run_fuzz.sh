#!/usr/bin/env bash
# Runs each fuzz target of build/fuzz for FUZZ_SECONDS (default 60) from its
# seed corpus (tests/fuzz/corpus/<target>, only read) and the corpus it grew
# in earlier runs (build/fuzz/corpus/<target>, where new inputs go). A crash,
# a sanitizer report, an input running longer than FUZZ_TIMEOUT seconds or a
# process above FUZZ_RSS_MB fails that target; every target runs, and the
# script fails when any did. Inputs that failed are left as
# build/fuzz/artifacts/<target>-crash-... (or timeout-, oom-), the full
# output in build/fuzz/<target>.log.
set -uo pipefail
cd "$(dirname "$0")/.."
# Absolute paths: the statement and feed targets change their working
# directory (to a private one) before libFuzzer reads its corpus folders.
root=$PWD
seconds=${FUZZ_SECONDS:-60}
timeout_s=${FUZZ_TIMEOUT:-10}
rss_mb=${FUZZ_RSS_MB:-2048}
targets=${FUZZ_TARGETS:-"statement_fuzzer json_fuzzer depth_fuzzer feed_fuzzer"}
mkdir -p build/fuzz/artifacts
failed=()
for target in $targets; do
  mkdir -p "build/fuzz/corpus/$target"
  log="build/fuzz/$target.log"
  echo "== $target: ${seconds}s"
  # The engine prints to stdout and stderr as it runs statements:
  # -close_fd_mask=3 silences both, while libFuzzer and the sanitizers keep
  # a copy of stderr for their own reports. The outer timeout is a backstop
  # in case libFuzzer itself stops answering.
  timeout --kill-after=30 $((seconds + 120)) "$root/build/fuzz/$target" \
    -max_total_time="$seconds" -timeout="$timeout_s" -rss_limit_mb="$rss_mb" \
    -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="$root/build/fuzz/artifacts/$target-" \
    "$root/build/fuzz/corpus/$target" "$root/tests/fuzz/corpus/$target" >"$log" 2>&1
  status=$?
  grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" | sed 's/^/   /'
  echo "   corpus: $(ls "build/fuzz/corpus/$target" | wc -l) files grown, $(ls "tests/fuzz/corpus/$target" | wc -l) seeds"
  if [ $status -ne 0 ]; then
    echo "   FAILED (exit $status); the report:"
    grep -E -A40 'ERROR: (libFuzzer|AddressSanitizer|UndefinedBehaviorSanitizer|LeakSanitizer)|runtime error:|ALARM|Test unit written' "$log" | head -80 | sed 's/^/   | /'
    failed+=("$target")
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing failed: ${failed[*]}"
  exit 1
fi
echo "fuzzing: every target ran ${seconds}s without a failure"
