#!/usr/bin/env bash
# Runs the libFuzzer targets of tests/fuzz for a given time each, starting from the corpus kept in
# the repository (tests/fuzz/corpus/<target>), and prints executions and findings per target.
#
#   scripts/fuzz.sh [--seconds N] [--jobs J] [--merge] [target...]
#
#   --seconds N  time per target (default 60)
#   --jobs J     targets run side by side (default 1)
#   --merge      afterwards add the inputs that reached new code to the repository's corpus
#   target       fuzz_request fuzz_params fuzz_settings fuzz_connlist fuzz_packet (default: all)
#
# Builds the "fuzz" preset (clang with libFuzzer, ASan and UBSan) into build-fuzz/. New inputs
# go to build-fuzz/fuzz-work/<target>/, crashes to build-fuzz/fuzz-findings/<target>/ (replay
# one with build-fuzz/bin/<target> FILE). Exits 1 when a target found something.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=60
jobs=1
merge=0
targets=()
while (($#)); do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --merge) merge=1; shift ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
((${#targets[@]})) || targets=(fuzz_request fuzz_params fuzz_settings fuzz_connlist fuzz_packet)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)" --target "${targets[@]}" >/dev/null

run() {
  local t=$1 work=build-fuzz/fuzz-work/$1 found=build-fuzz/fuzz-findings/$1
  rm -rf "$found"
  mkdir -p "$work" "$found"
  # The first folder receives new inputs; the repository's corpus is only read.
  build-fuzz/bin/"$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$found/" "$work" "tests/fuzz/corpus/$t" \
    >"build-fuzz/fuzz-$t.log" 2>&1 || true
}
export -f run
export seconds
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run {}'

status=0
printf '%-15s %12s %10s %8s %s\n' target executions exec/s corpus findings
for t in "${targets[@]}"; do
  log=build-fuzz/fuzz-$t.log
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  corpus=$(find "build-fuzz/fuzz-work/$t" "tests/fuzz/corpus/$t" -type f | wc -l)
  findings=$(find "build-fuzz/fuzz-findings/$t" -type f | wc -l)
  ((findings == 0)) || status=1
  printf '%-15s %12s %10s %8s %s\n' "$t" "${execs:-0}" "${rate:-0}" "$corpus" "$findings"
  if ((merge)); then
    build-fuzz/bin/"$t" -merge=1 "tests/fuzz/corpus/$t" "build-fuzz/fuzz-work/$t" \
      >>"build-fuzz/fuzz-$t.log" 2>&1
  fi
done
exit $status
