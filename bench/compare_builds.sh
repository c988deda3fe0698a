#!/usr/bin/env bash
# Side-by-side figures of several builds, measured in one run so that they share the machine's
# load: the batch program (per hypothesis, start-up, instructions) and the upperlim tool on a
# large event list at 1, 2 and 4 cores.
#
#   bench/compare_builds.sh LABEL=BUILD_DIR [LABEL=BUILD_DIR ...]
#
# Each BUILD_DIR holds bin/VORAXUpper, bin/make_ulinput and bin/upperlim of one build (for
# example an older commit's worktree build next to the current one). Environment: TABLES (default
# data/tables), N (hypotheses, default 10000), RUNS (hyperfine runs, default 10), CG (1: also
# count instructions with callgrind, default 1), EVENTS (events of the tool's list, default
# 149999), CORES (core lists for the tool, default "14 13-14 11-14"), TOOL_RUNS (default 5).
#
# Batch figures, from the medians of the hyperfine runs:
#   per hypothesis = (T(N) - T(1)) / (N - 1)
#   start-up       = T(1) - per hypothesis    (process start, file opens, table loading)
# Instructions (callgrind, whole process): per hypothesis = (I(N) - I(1)) / (N - 1), table
# loading = I(1) - I(0) - per hypothesis. Every build's ULoutput is compared byte for byte with
# the first one's.
set -euo pipefail
cd "$(dirname "$0")/.."
TABLES=$(realpath "${TABLES:-data/tables}")
N=${N:-10000}
RUNS=${RUNS:-10}
CG=${CG:-1}
EVENTS=${EVENTS:-149999}
CORES=${CORES:-"14 13-14 11-14"}
TOOL_RUNS=${TOOL_RUNS:-5}
[[ $# -ge 1 ]] || { echo "usage: $0 LABEL=BUILD_DIR ..." >&2; exit 2; }
command -v hyperfine > /dev/null && command -v valgrind > /dev/null || setup/install-packages.sh

labels=()
dirs=()
for a in "$@"; do
  labels+=("${a%%=*}")
  dirs+=("$(realpath "${a#*=}")")
done

work=$(mktemp -d /tmp/compare_builds_XXXXXX)
trap 'rm -rf "$work"' EXIT
gen=${dirs[0]}/bin/make_ulinput
for k in 0 1 "$N"; do
  for i in "${!labels[@]}"; do
    d=$work/${labels[$i]}/in$k
    mkdir -p "$d"
    cp "$TABLES"/*.txt "$d"/
    "$gen" "$k" > "$d/ULinput"
    : > "$d/ULoutput"
  done
done
# The tool's event list: uniform fractions from a fixed seed.
/usr/bin/python3 -c "
import random
r = random.Random(18)
v = sorted(r.random() for _ in range($EVENTS))
open('$work/events.txt', 'w').write(''.join('%.12f\n' % x for x in v))
"

echo "== machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%F %T') UTC"
cmds=()
for i in "${!labels[@]}"; do
  for k in 0 1 "$N"; do
    cmds+=(--command-name "${labels[$i]}/$k" "env -C $work/${labels[$i]}/in$k ${dirs[$i]}/bin/VORAXUpper")
  done
done
hyperfine --style basic --warmup 2 --runs "$RUNS" -N --export-json "$work/batch.json" "${cmds[@]}" \
  > "$work/batch.log" 2>&1
for i in "${!labels[@]}"; do
  cmp -s "$work/${labels[0]}/in$N/ULoutput" "$work/${labels[$i]}/in$N/ULoutput" ||
    echo "!! ULoutput of ${labels[$i]} differs from ${labels[0]}'s"
done

tcmds=()
for i in "${!labels[@]}"; do
  for c in $CORES; do
    tcmds+=(--command-name "${labels[$i]}/cores=$c"
            "taskset -c $c ${dirs[$i]}/bin/upperlim --tables $TABLES $work/events.txt")
  done
done
hyperfine --style basic --warmup 1 --runs "$TOOL_RUNS" -N --export-json "$work/tool.json" \
  "${tcmds[@]}" > "$work/tool.log" 2>&1

: > "$work/cg.txt"
if [[ $CG == 1 ]]; then
  for i in "${!labels[@]}"; do
    for k in 0 1 "$N"; do
      ir=$(cd "$work/${labels[$i]}/in$k" &&
           valgrind --tool=callgrind --callgrind-out-file=/dev/null "${dirs[$i]}/bin/VORAXUpper" 2>&1 |
           sed -n 's/.*Collected : *\([0-9]*\).*/\1/p')
      echo "${labels[$i]} $k $ir" >> "$work/cg.txt"
    done
  done
fi

/usr/bin/python3 - "$work" "$N" "${labels[@]}" <<'EOF'
import json, statistics, sys
work, n, labels = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
b = {x["command"]: x for x in json.load(open(work + "/batch.json"))["results"]}
t = {x["command"]: x for x in json.load(open(work + "/tool.json"))["results"]}
cg = {}
for line in open(work + "/cg.txt"):
    lab, k, ir = line.split()
    cg[(lab, int(k))] = int(ir)
med = lambda r: statistics.median(r["times"])
print("batch program, %d hypotheses (hyperfine medians of %d runs)" % (n, len(b[labels[0] + "/1"]["times"])))
print("%-22s %10s %10s %10s %12s %10s %12s %12s" % ("build", "T(0) ms", "T(1) ms", "T(N) s",
      "us/hyp", "start ms", "Minstr/hyp", "Minstr load"))
for lab in labels:
    t0, t1, tn = (med(b["%s/%d" % (lab, k)]) for k in (0, 1, n))
    per = (tn - t1) / (n - 1)
    ipr = load = float("nan")
    if (lab, n) in cg:
        ipr = (cg[(lab, n)] - cg[(lab, 1)]) / (n - 1)
        load = cg[(lab, 1)] - cg[(lab, 0)] - ipr
    print("%-22s %10.2f %10.2f %10.3f %12.1f %10.2f %12.3f %12.1f" % (lab, t0 * 1e3, t1 * 1e3, tn,
          per * 1e6, (t1 - per) * 1e3, ipr / 1e6, load / 1e6))
print()
print("upperlim tool, one event list (hyperfine median [min .. max] of %d runs, seconds)" %
      len(next(iter(t.values()))["times"]))
for lab in labels:
    row = [k for k in t if k.startswith(lab + "/")]
    print("%-22s " % lab + "  ".join("%s %.3f [%.3f .. %.3f]" % (k.split("/", 1)[1], med(t[k]),
          min(t[k]["times"]), max(t[k]["times"])) for k in row))
EOF
