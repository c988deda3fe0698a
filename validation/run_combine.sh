#!/usr/bin/env bash
# The combined-limit study in one command: coverage of both methods, an undeclared background,
# the minimum method against the engine for one data set, and the plot (docs/validation.md).
#
#   validation/run_combine.sh
#
# Environment: BUILD (build folder, default build), THREADS (default 4), OUT (default
# validation/results). About ten minutes on 4 threads.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
THREADS=${THREADS:-4}
OUT=${OUT:-validation/results}
mkdir -p "$OUT"
command -v gnuplot > /dev/null || setup/install-packages.sh  # gnuplot-nox is in the list
cmake --build "$BUILD" --target combine_study -j 4 > /dev/null
study=$BUILD/bin/combine_study
"$study" coverage --threads "$THREADS" > "$OUT/combine_coverage.tsv"
"$study" background --threads "$THREADS" > "$OUT/combine_background.tsv"
"$study" pulls --lists 200 --threads "$THREADS" > "$OUT/combine_pulls.tsv"
gnuplot -e "out='$OUT'" validation/combine_plots.gp
