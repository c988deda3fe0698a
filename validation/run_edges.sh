#!/usr/bin/env bash
# The validation study at the edges of the tables, where they once failed: the highest levels at
# medium means, the finite-mean boundary at 54.5, the forced 0.8 of the low table's first row, and
# large means up to 145,000 expected events.
#
#   validation/run_edges.sh [--quick]
#
# Environment as for run.sh: BUILD (default build-validation), JOBS (worker processes, default
# 8), TABLES (default data/tables), OUT (default validation/results), RAW (default $BUILD/study);
# LARGE replaces the large-mean points. The engine spreads an interval table of 8,192 events or
# more over every core it may use: run under taskset to keep the study to JOBS cores.
# --quick divides every experiment count by 20. About 25 minutes with 8 workers on 15 cores, most
# of it at the large means (an interval table of 100,000 events costs 0.5 s on one core).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build-validation}
JOBS=${JOBS:-8}
TABLES=${TABLES:-data/tables}
OUT=${OUT:-validation/results}
RAW=${RAW:-$BUILD/study}
div=1
[[ ${1:-} == --quick ]] && div=20 && OUT=${OUT_QUICK:-$BUILD/study-quick}
mkdir -p "$OUT" "$RAW"
n() { echo $(( $1 / div )); }

[[ -f $BUILD/build.ninja ]] || cmake -S . -B "$BUILD" -G Ninja > "$RAW/configure.log"
cmake --build "$BUILD" --target oi_study critical_check -j 4 > "$RAW/build-edges.log"
study=$BUILD/bin/oi_study
check=$BUILD/bin/critical_check
log() { echo "[$(date +%T)] $*"; }

# One coverage run per setting, the rows gathered into one table.
coverage() {  # out-file means trials setting...
  local out=$1 means=$2 trials=$3 first=1
  shift 3
  for s in "$@"; do
    "$study" --tables "$TABLES" coverage --means "$means" --trials "$trials" --jobs "$JOBS" \
      --cl "${s%:*}" --fmin-index "${s#*:}" --out "$RAW/part.tsv" >> "$RAW/$(basename "$out" .tsv).log" 2>&1
    if [[ $first == 1 ]]; then cp "$RAW/part.tsv" "$out"; first=0; else tail -n +2 "$RAW/part.tsv" >> "$out"; fi
  done
}

log "highest levels at medium means: cl 0.99 and 0.995"
coverage "$OUT/coverage_high_levels.tsv" 20,30,40,50 "$(n 8000)" 0.99:1 0.995:1 0.99:4 0.995:7

log "the finite-mean boundary at 54.5 (cl 0.8, 0.9, 0.95)"
coverage "$OUT/coverage_boundary.tsv" 50,54,54.6,55,55.5,56,58,60 "$(n 16000)" 0.8:1 0.9:1 0.95:1
"$check" --tables "$TABLES" --jobs 1 --settings 0.8:1,0.9:1,0.95:1,0.9:4,0.9:7 \
  --jump 54.5:"$(n 20000)" > "$OUT/boundary_step.txt" 2>&1
# The critical values on both sides of the boundary (and at 30, 45 for cl 0.995), directly.
"$check" --tables "$TABLES" --jobs "$JOBS" --out "$OUT/critical_boundary.tsv" 30:"$(n 200000)" \
  45:"$(n 200000)" 54.5:"$(n 200000)" 54.6:"$(n 200000)" > "$OUT/critical_boundary.txt" 2>&1

log "cl 0.8 below mean 3, where the loader forces the first row of the low table to 0.8"
coverage "$OUT/coverage_cl08_low.tsv" 1.65,1.7,1.8,1.9,2,2.1,2.2,2.3,2.4,2.5,2.6,2.7,2.8,2.9,3 "$(n 20000)" 0.8:1
"$check" --tables "$TABLES" --jobs "$JOBS" --out "$OUT/critical_cl08_low.tsv" \
  1.65:"$(n 400000)" 1.8:"$(n 400000)" 2:"$(n 400000)" 2.2:"$(n 400000)" 2.5:"$(n 400000)" \
  2.7:"$(n 400000)" 2.9:"$(n 400000)" > "$RAW/critical_cl08_low.log" 2>&1

log "large means: critical values and the test at the true mean for every level and plane; the engine on a sample"
# The interval table of each experiment is built once and serves the seven planes and 40 levels;
# UpperLim itself runs on a sample (its limit agrees with the test at the true mean).
# LARGE (MEAN:EXPERIMENTS:ENGINE_SAMPLE ...) overrides the points.
large=${LARGE:-"20000:$(n 4000):$(n 400) 50000:$(n 4000):$(n 300) 100000:$(n 4000):$(n 200) 145000:$(n 2000):$(n 100)"}
# shellcheck disable=SC2086
"$check" --tables "$TABLES" --jobs "$JOBS" --out "$OUT/critical_large.tsv" \
  --settings 0.8:1,0.9:1,0.95:1,0.8:4,0.9:4,0.95:4,0.8:7,0.9:7,0.95:7 $large \
  > "$OUT/critical_large.txt" 2>&1

log "plots"
gnuplot -e "out='$OUT'" validation/plots_edges.gp
log "done: $OUT"
