#!/usr/bin/env bash
# Whole-process timing of the batch program VORAXUpper, separating table loading from the cost
# per hypothesis.
#
#   bench/voraxupper_timing.sh
#
# Environment: BUILD (default build-validation), TABLES (default data/tables), N (default 10000),
# RUNS (hyperfine runs per input, default 10). Installs hyperfine (debian-packages.txt) when missing.
#
# Three inputs from bench/make_ulinput (signal-only experiments at true means 1 to 8, at most ten
# events each): empty, 1 hypothesis and N hypotheses. A run of the empty input starts the process
# and opens its files but loads no table (tables are loaded on first use); the first hypothesis
# loads the tables it needs. Then
#   per hypothesis = (T(N) - T(1)) / (N - 1)
#   start-up       = T(1) - per hypothesis    (process start, file opens, table loading)
#   table loading  = start-up - T(0)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-validation}
TABLES=$(realpath "${TABLES:-data/tables}")
N=${N:-10000}
RUNS=${RUNS:-10}

command -v hyperfine > /dev/null || setup/install-packages.sh
[[ -f $BUILD/build.ninja ]] || cmake -S . -B "$BUILD" -G Ninja > /dev/null
cmake --build "$BUILD" --target VORAXUpper make_ulinput -j 4 > /dev/null
exe=$(realpath "$BUILD/bin/VORAXUpper")

work=$(mktemp -d /tmp/voraxupper_timing_XXXXXX)
trap 'rm -rf "$work"' EXIT
for k in 0 1 "$N"; do
  d=$work/in$k
  mkdir -p "$d"
  cp "$TABLES"/*.txt "$d"/
  "$BUILD/bin/make_ulinput" "$k" > "$d/ULinput"
  : > "$d/ULoutput"
done

# No shell between hyperfine and the program (-N): env -C enters the input's folder.
hyperfine --style basic --warmup 2 --runs "$RUNS" -N --export-json "$work/t.json" \
  --command-name empty "env -C $work/in0 $exe" \
  --command-name one "env -C $work/in1 $exe" \
  --command-name "n$N" "env -C $work/in$N $exe" > "$work/hyperfine.log" 2>&1
[[ $(wc -l < "$work/in$N/ULoutput") -eq $N ]] || { echo "ULoutput has not $N records" >&2; exit 1; }

python3 - "$work/t.json" "$N" <<'EOF'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
n = int(sys.argv[2])
t0, t1, tn = (r[k]["mean"] for k in ("empty", "one", "n%d" % n))
s0, s1, sn = (r[k]["stddev"] for k in ("empty", "one", "n%d" % n))
runs = len(r["one"]["times"])
per = (tn - t1) / (n - 1)
per_se = (sn ** 2 + s1 ** 2) ** 0.5 / runs ** 0.5 / (n - 1)
print("runs per input: %d (after 2 warm-up runs); mean +- standard error of the mean" % runs)
print("empty input          %8.2f +- %.2f ms" % (t0 * 1e3, s0 * 1e3 / runs ** 0.5))
print("1 hypothesis         %8.2f +- %.2f ms" % (t1 * 1e3, s1 * 1e3 / runs ** 0.5))
print("%d hypotheses    %8.1f +- %.1f ms" % (n, tn * 1e3, sn * 1e3 / runs ** 0.5))
print("per hypothesis       %8.1f +- %.1f us" % (per * 1e6, per_se * 1e6))
print("start-up             %8.2f ms (process, files, table loading)" % ((t1 - per) * 1e3))
print("table loading        %8.2f ms" % ((t1 - per - t0) * 1e3))
EOF
