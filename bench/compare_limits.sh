#!/usr/bin/env bash
# Side-by-side instruction counts of several builds, in one run: last-crossing limits (the
# general interface's default root rule) and the example scan's pseudo-experiments.
#
#   bench/compare_limits.sh LABEL=SOURCE_DIR:BUILD_DIR [LABEL=SOURCE_DIR:BUILD_DIR ...]
#
# SOURCE_DIR is the tree a build was made from (its data/tables are the tables it runs on);
# BUILD_DIR holds bin/upperlim and, for builds of this tree, bin/limit_cost. For an older tree
# without bin/limit_cost, this tree's bench/limit_cost.cpp is compiled against the older tree's
# headers and static libraries (it sets the levels' form only where TableOptions has it).
#
# Figures (callgrind, whole process, Ir):
#   per limit     = (I(COUNT) - I(0)) / COUNT of `limit_cost TABLES LOW HIGH COUNT last 1 [LEVELS]`
#                   for n = 1 .. 11 (COUNT 100) and n = 20 .. 30 (COUNT 20); LEVELS "deficit" and
#                   "specified" where the build knows both, its only form otherwise;
#   per toy, mass = (I(N) - I(0)) / (30 N) of `upperlim scan` on examples/scan with
#                   --expected N --threads 1 --no-plot: its background as it is (about 4 events
#                   per toy, N 100) and times 38 (about 150 events, N 10).
# Each build's limits are printed to files in the work folder (kept with KEEP=1).
set -euo pipefail
cd "$(dirname "$0")/.."
here=$(pwd)
[[ $# -ge 1 ]] || { echo "usage: $0 LABEL=SOURCE_DIR:BUILD_DIR ..." >&2; exit 2; }
command -v valgrind > /dev/null || setup/install-packages.sh

work=$(mktemp -d /tmp/compare_limits_XXXXXX)
[[ ${KEEP:-0} == 1 ]] || trap 'rm -rf "$work"' EXIT

count() {  # instructions of one command
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 > /dev/null |
    sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
}

ex=$here/examples/scan
/usr/bin/python3 - "$ex/background.csv" "$work/background38.csv" <<'EOF'
import sys
out = []
for line in open(sys.argv[1]):
    cells = line.rstrip("\n").split(",")
    try:
        cells[1] = repr(float(cells[1]) * 38.0)
    except (IndexError, ValueError):
        pass
    out.append(",".join(cells))
open(sys.argv[2], "w").write("\n".join(out) + "\n")
EOF

echo "== machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%F %T') UTC"
printf '%-12s %-10s %16s %16s %16s %16s\n' build levels "n 1..11 /limit" "n 20..30 /limit" \
  "toy ~4 ev" "toy ~150 ev"
for a in "$@"; do
  label=${a%%=*}
  rest=${a#*=}
  src=$(realpath "${rest%%:*}")
  bld=$(realpath "${rest#*:}")
  tables=$src/data/tables
  lc=$bld/bin/limit_cost
  forms=(deficit specified)
  if [[ ! -x $lc ]]; then
    lc=$work/$label.limit_cost
    libs=$(find "$bld" -name '*.a' | grep -v -e tablegen -e testing -e validation -e tools | tr '\n' ' ')
    g++ -std=c++20 -O2 -I"$src" "$here/bench/limit_cost.cpp" -Wl,--start-group $libs \
      -Wl,--end-group -lcrypto -lpthread -o "$lc"
  fi
  [[ -d $tables/deficit ]] || forms=(own)
  for form in "${forms[@]}"; do
    arg=()
    [[ $form == own ]] || arg=("$form")
    row=()
    for range in "1 11 100" "20 30 20"; do
      set -- $range
      i0=$(count "$lc" "$tables" "$1" "$2" 0 last 1 "${arg[@]}")
      iN=$(count "$lc" "$tables" "$1" "$2" "$3" last 1 "${arg[@]}")
      "$lc" "$tables" "$1" "$2" "$3" last 1 "${arg[@]}" > "$work/$label.$form.$1-$2.txt"
      row+=("$(awk -v a="$i0" -v b="$iN" -v c="$3" 'BEGIN { printf "%.3f M", (b - a) / c / 1e6 }')")
    done
    toys=("-" "-")
    if [[ $form != specified ]]; then
      toys=()
      for bg in "$ex/background.csv 100" "$work/background38.csv 10"; do
        set -- $bg
        scan=("$bld/bin/upperlim" scan --events "$ex/events.csv" --spectra "$ex/signal_rates.csv"
              --sigma0 1e-45 --efficiency "$ex/efficiency.csv" --exposure 1e4
              --background-spectrum "$1" --background-model-only --window 2:50 --seed 7
              --threads 1 --no-plot --out "$work/$label.scan")
        i0=$(cd "$work" && count "${scan[@]}" --expected 0)
        iN=$(cd "$work" && count "${scan[@]}" --expected "$2")
        toys+=("$(awk -v a="$i0" -v b="$iN" -v c="$2" 'BEGIN { printf "%.0f k", (b - a) / (30 * c) / 1e3 }')")
      done
    fi
    printf '%-12s %-10s %16s %16s %16s %16s\n' "$label" "$form" "${row[@]}" "${toys[@]}"
  done
done
[[ ${KEEP:-0} == 1 ]] && echo "limits kept in $work"
exit 0
