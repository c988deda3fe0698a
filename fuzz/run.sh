#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them in the background, each until it has
# made RUNS executions or run SECONDS seconds (whichever comes first), JOBS at a time (one core
# each), then prints executions, time, rate and outcome per target.
#
#   fuzz/run.sh [--runs N] [--time S] [--jobs K] [--build-dir D] [--report] [TARGET...]
#
# TARGET is a name like list_input (default: all). Defaults: 10000000 runs, 1800 s, 6 jobs,
# build-fuzzers/. Logs: D/logs/TARGET.log; inputs found: D/corpus/TARGET (seeded from
# fuzz/corpus/TARGET); crashing inputs: D/artifacts/TARGET/. --report only prints the figures of
# the last runs. The batch target needs the shipped tables in data/tables/ (or the folder named
# by UPPERLIM_FUZZ_TABLES). Exit status 1 when a target found a crash.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=10000000
seconds=1800
jobs=6
build="$root/build-fuzzers"
report_only=0
targets=()
while (($#)); do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --time) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --build-dir) build=$(realpath -m "$2"); shift 2 ;;
    --report) report_only=1; shift ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
all=(list_input formatted_read events table_cmaxinf table_y_vs_clf table_conflev table_conflevnew table_cinf batch
  scan_table scan_merge scan_arrays)
((${#targets[@]})) || targets=("${all[@]}")

# Largest input per target: the table files need room for a few complete blocks.
max_len() {
  case $1 in
    table_* | scan_merge) echo 16384 ;;
    batch) echo 2048 ;;
    *) echo 4096 ;;
  esac
}

report() {
  local failed=0
  printf '%-18s %12s %8s %10s  %s\n' target executions seconds 'exec/s' outcome
  for t in "${targets[@]}"; do
    local log="$build/logs/$t.log"
    [[ -f $log ]] || { printf '%-18s %12s\n' "$t" 'no log'; continue; }
    local execs secs outcome
    execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | awk '{print $2}')
    secs=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$log" | tail -1 | awk '{print $5}')
    if grep -qE 'ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer)|runtime error|fuzz property broken' "$log"; then
      outcome="CRASH: $(ls "$build/artifacts/$t" 2>/dev/null | head -3 | tr '\n' ' ')"
      failed=1
    elif [[ -n ${secs:-} ]]; then
      outcome=clean
    else
      outcome='running or stopped'
    fi
    local rate='-'
    [[ -n ${execs:-} && -n ${secs:-} && $secs -gt 0 ]] && rate=$((execs / secs))
    printf '%-18s %12s %8s %10s  %s\n' "$t" "${execs:--}" "${secs:--}" "$rate" "$outcome"
  done
  return $failed
}

if ((report_only)); then report; exit $?; fi

if [[ ! -f $build/build.ninja ]]; then
  CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$build" -G Ninja > /dev/null
fi
cmake --build "$build" -j 4 --target $(printf 'fuzz_%s ' "${targets[@]}") > "$build/build.log" 2>&1 ||
  { tail -20 "$build/build.log"; exit 2; }

mkdir -p "$build/logs" "$build/corpus" "$build/artifacts" "$build/tmp"
pids=()
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do sleep 5; done
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
  # Paths are absolute: the targets change their working folder at start.
  (
    cd "$build/tmp"
    export TMPDIR="$build/tmp"
    exec "$build/bin/fuzz_$t" -runs="$runs" -max_total_time="$seconds" -max_len="$(max_len "$t")" \
      -timeout=30 -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$t/" "$build/corpus/$t" "$root/fuzz/corpus/$t"
  ) > "$build/logs/$t.log" 2>&1 &
  pids+=($!)
  echo "started $t (pid $!), log $build/logs/$t.log"
done
wait "${pids[@]}" || true
report
