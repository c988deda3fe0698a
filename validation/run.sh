#!/usr/bin/env bash
# The validation study in one command: coverage, strength, critical-value curves, plots, tables.
#
#   validation/run.sh [--quick]
#
# Environment: BUILD (build folder, default build-validation), JOBS (worker processes, default 10),
# TRIALS (experiments per point, default 20000; --quick: 1000), TABLES (default data/tables),
# OUT (PNG plots and result tables, default validation/results), RAW (per-experiment dumps and
# logs, default $BUILD/study). Installs gnuplot from Debian when it is missing. Takes about
# 15 minutes with 10 workers on a 15-core machine (the times per point are in the tables).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

BUILD=${BUILD:-build-validation}
JOBS=${JOBS:-10}
TRIALS=${TRIALS:-20000}
TABLES=${TABLES:-data/tables}
OUT=${OUT:-validation/results}
if [[ ${1:-} == --quick ]]; then
  TRIALS=1000
  OUT=${OUT_QUICK:-$BUILD/study-quick}
fi
RAW=${RAW:-$BUILD/study}
mkdir -p "$OUT" "$RAW"

command -v gnuplot > /dev/null || setup/install-packages.sh  # gnuplot-nox is in the list

# Every table present and listed in the manifest.
# The seven names from their one list (tables/table_names.h).
mapfile -t table_files < <(grep -o '"[A-Za-z_]*\.txt"' "$root/tables/table_names.h" | tr -d '"')
for f in "${table_files[@]}"; do
  [[ -f $TABLES/$f ]] || { echo "run.sh: $TABLES/$f missing" >&2; exit 2; }
  if [[ -f $TABLES/MANIFEST ]] && ! grep -q "^$f " "$TABLES/MANIFEST"; then
    echo "run.sh: $f not listed in $TABLES/MANIFEST" >&2
    exit 2
  fi
done

[[ -f $BUILD/build.ninja ]] || cmake -S . -B "$BUILD" -G Ninja > "$RAW/configure.log"
cmake --build "$BUILD" --target oi_study VORAXUpper upperlim_cli -j 4 > "$RAW/build.log"
study=$BUILD/bin/oi_study
batch=$BUILD/bin/VORAXUpper
tool=$BUILD/bin/upperlim

echo "tables: $(sha256sum "$TABLES"/*.txt | sha256sum | cut -c1-16) (sha256 of the seven sums)" > "$RAW/provenance.txt"
echo "commit: $(git rev-parse --short HEAD)$(git diff --quiet -- validation || echo -dirty)" >> "$RAW/provenance.txt"
echo "trials: $TRIALS, jobs: $JOBS, machine: $(nproc) x $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)" >> "$RAW/provenance.txt"

means=1,1.5,2,2.5,3,3.5,4,5,6,7,8,9,10,12,15,20,30,45,60,100,200,500,1000
log() { echo "[$(date +%T)] $*"; }

log "critical-value curves"
"$study" --tables "$TABLES" critical --out "$OUT/critical.tsv" > "$RAW/critical.log" 2>&1

log "coverage, cl 0.9, fmin index 1 (batch program where the events fit, a sample through the tool)"
"$study" --tables "$TABLES" coverage --means $means --trials "$TRIALS" --jobs "$JOBS" \
  --batch "$batch" --tool "$tool" --tool-sample 200 \
  --out "$RAW/coverage_cl0.900_f1.tsv" --dump "$RAW/limits.tsv" \
  > "$RAW/coverage_cl0.900_f1.log" 2>&1
log "coverage, cl 0.9, fmin index 1, engine only (the same experiments, for comparison)"
"$study" --tables "$TABLES" coverage --means 1,1.5,2,2.5,3,3.5,4,5,6,7,8,9,10,12,15,20 --trials "$TRIALS" \
  --jobs "$JOBS" --out "$OUT/coverage_engine_only.tsv" > "$RAW/coverage_engine_only.log" 2>&1
for cl in 0.8 0.95; do
  log "coverage, cl $cl"
  "$study" --tables "$TABLES" coverage --means $means --trials "$TRIALS" --jobs "$JOBS" --cl $cl \
    --tool "$tool" --tool-sample 50 --out "$RAW/coverage_cl${cl}_f1.tsv" > "$RAW/coverage_cl${cl}_f1.log" 2>&1
done
for f in 2 3 4 5 6 7; do
  log "coverage, fmin index $f"
  "$study" --tables "$TABLES" coverage --means $means --trials "$TRIALS" --jobs "$JOBS" \
    --fmin-index $f --out "$RAW/coverage_cl0.900_f$f.tsv" > "$RAW/coverage_cl0.900_f$f.log" 2>&1
done
{
  head -1 "$RAW/coverage_cl0.900_f1.tsv"
  for f in "$RAW"/coverage_cl0.900_f1.tsv "$RAW"/coverage_cl0.8_f1.tsv "$RAW"/coverage_cl0.95_f1.tsv \
           "$RAW"/coverage_cl0.900_f[2-7].tsv; do
    tail -n +2 "$f"
  done
} > "$OUT/coverage.tsv"

log "strength"
"$study" --tables "$TABLES" strength --trials "$TRIALS" --jobs "$JOBS" --out "$OUT/strength.tsv" \
  --dump "$RAW/strength_limits.tsv" --dump-scenario none:0:5 --dump-scenario uniform:10:0 \
  --dump-scenario exponential:10:0 --dump-scenario exponential:10:5 > "$RAW/strength.log" 2>&1

log "plots"
gnuplot -e "out='$OUT'; raw='$RAW'; trials=$TRIALS" validation/plots.gp
bash validation/tables.sh "$OUT" > "$OUT/tables.md"
cp "$RAW/provenance.txt" "$OUT/provenance.txt"
log "done: $OUT"
