#!/usr/bin/env bash
# End-to-end test of tgslurm on a real single-node Slurm cluster started here: munged, slurmctld
# and slurmd with a generated configuration on localhost, everything under one scratch folder
# (key, sockets, pid files, state, logs), stopped by their process ids at the end, also on failure.
#
#   slurm_cluster_test.sh TABLEGEN OI_STUDY [UPPERLIM]
#
# 1. A quick generation of all seven tables as two job arrays (interval tables, then critical
#    values) with a merge job after each: the files equal, byte for byte, those of a single
#    `tablegen all --quick` process, and so do the MANIFEST digests.
# 2. A rerun submits no array task; after two pieces are deleted, it submits exactly the tasks
#    that cover them, and the merged files are again the same.
# 3. The status view counts the tasks and pieces.
# 4. A sharded quick coverage and strength study (points and trials split over array tasks)
#    gives the results of an unsharded run (every column but the wall seconds).
# 5. The expected bands of a small mass scan, as shards of pseudo-experiments in an array merged
#    by `upperlim scan --merge`: the same CSV, byte for byte, as one unsharded scan.
# 6. Any work in numbered units (tgslurm array) with a task that fails: the status view shows
#    it, the merge waits on a dependency that can never be met; the next submission cancels that
#    merge and submits only the failed unit.
# Exit 77 (ctest: skipped) when the Slurm or munge programs are missing or not run as root.
set -uo pipefail

tablegen=${1:?usage: slurm_cluster_test.sh TABLEGEN OI_STUDY}
oi_study=${2:-}
upperlim=${3:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tgslurm="$here/tgslurm"
tables_dir="$here/../../data/tables"
scan_data="$here/../../examples/scan"

for p in munged slurmctld slurmd sbatch squeue sinfo; do
  if ! command -v "$p" >/dev/null 2>&1 && [[ ! -x /usr/sbin/$p ]]; then
    echo "SKIPPED: $p not found (Debian packages slurm-wlm and munge)"
    exit 77
  fi
done
if [[ $(id -u) -ne 0 ]]; then
  echo "SKIPPED: starting slurmd and munged needs root"
  exit 77
fi
export PATH="$PATH:/usr/sbin"

T=$(mktemp -d /tmp/tgslurm-test.XXXXXX)
chmod 755 "$T"
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

stop_daemons() {
  local f pid
  for f in "$T/slurmd.pid" "$T/slurmctld.pid" "$T/munge/munged.pid"; do
    [[ -s "$f" ]] || continue
    pid=$(cat "$f")
    kill "$pid" 2>/dev/null || continue
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
}
finish() {
  local rc=$?
  stop_daemons
  if ((failed)) || ((rc != 0)); then
    echo "---- logs kept in $T"
    tail -n 20 "$T"/slurmctld.log "$T"/slurmd.log 2>/dev/null
  else
    rm -rf "$T"
  fi
}
trap finish EXIT
trap 'exit 1' INT TERM

# ---------------------------------------------------------------- munge: key and socket in $T
mkdir -p "$T/munge" "$T/munge-key" "$T/state" "$T/spool"
chown munge:munge "$T/munge" "$T/munge-key"
chmod 755 "$T/munge"
chmod 700 "$T/munge-key"
head -c 1024 /dev/urandom >"$T/munge-key/munge.key"
chown munge:munge "$T/munge-key/munge.key"
chmod 400 "$T/munge-key/munge.key"
runuser -u munge -- munged --key-file="$T/munge-key/munge.key" --socket="$T/munge/munge.socket" \
  --pid-file="$T/munge/munged.pid" --log-file="$T/munge/munged.log" \
  --seed-file="$T/munge/munged.seed" || { fail "munged did not start"; cat "$T/munge/munged.log"; exit 1; }

# ---------------------------------------------------------------- slurm: ports that are free
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 30000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}
ncpu=$(nproc)
((ncpu > 4)) && ncpu=4
cat >"$T/slurm.conf" <<EOF
ClusterName=tgtest
SlurmctldHost=localhost
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$T/munge/munge.socket
CredType=cred/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/backfill
StateSaveLocation=$T/state
SlurmdSpoolDir=$T/spool
SlurmctldPidFile=$T/slurmctld.pid
SlurmdPidFile=$T/slurmd.pid
SlurmctldLogFile=$T/slurmctld.log
SlurmdLogFile=$T/slurmd.log
ReturnToService=2
JobCompType=jobcomp/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$ncpu RealMemory=2000 State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF="$T/slurm.conf"
slurmctld -f "$SLURM_CONF" || { fail "slurmctld did not start"; exit 1; }
slurmd -f "$SLURM_CONF" -N localhost || { fail "slurmd did not start"; exit 1; }
for _ in $(seq 60); do
  sinfo -h -o %T 2>/dev/null | grep -q idle && break
  sleep 0.5
done
sinfo -h -o %T | grep -q idle || { fail "the node never became idle"; exit 1; }
echo "cluster up: $(sinfo -h -o '%P %D %c %T')"

# Waits until the merge job(s) of the latest submission under $1 have ended; fails on a timeout
# or when a merge failed.
wait_submission() {
  local jobs=$1 limit=$2 start=$SECONDS st ok
  while :; do
    ok=1
    for st in "$jobs"/latest/*/; do
      [[ -e "$st/state/merge.done" ]] && continue
      [[ -e "$st/state/merge.failed" ]] && { fail "merge failed in $st"; cat "$st"/logs/*.log; return 1; }
      ok=0
    done
    # Done once every merge has ended and no job of the submission is left in the queue.
    if ((ok)); then
      local ids
      ids=$(cat "$jobs"/latest/*/jobs.txt | awk '{print $2}' | paste -sd, -)
      [[ -z "$(squeue -h -j "$ids" -o %i 2>/dev/null)" ]] && return 0
    fi
    if ((SECONDS - start > limit)); then
      fail "jobs under $jobs not finished after $limit s"
      squeue
      "$tgslurm" status --job-dir "$jobs"
      return 1
    fi
    # Jobs left waiting on a dependency that can never be met mean a task failed.
    if squeue -h -o '%r' | grep -q DependencyNeverSatisfied; then
      fail "a dependency can never be met under $jobs"
      "$tgslurm" status --job-dir "$jobs"
      cat "$jobs"/latest/*/logs/task-*.log | tail -n 30
      return 1
    fi
    sleep 1
  done
}

mapfile -t seven < <(grep -o '"[A-Za-z_]*\.txt"' "$here/../../tables/table_names.h" | tr -d '"')  # their one list
same_tables() {  # same_tables DIR1 DIR2 WHAT
  local f d1 d2
  for f in "${seven[@]}"; do
    cmp -s "$1/$f" "$2/$f" || fail "$3: $f differs from the single-process run"
    d1=$(grep "^$f " "$1/MANIFEST" | tr ' ' '\n' | grep '^sha256=')
    d2=$(grep "^$f " "$2/MANIFEST" | tr ' ' '\n' | grep '^sha256=')
    [[ -n "$d1" && "$d1" == "$d2" ]] || fail "$3: MANIFEST digest of $f: '$d1' vs '$d2'"
  done
}

# ---------------------------------------------------------------- 1. all seven tables
t0=$SECONDS
"$tablegen" all --quick --allow-dirty --threads "$ncpu" --out "$T/single" >"$T/single.log" 2>&1 ||
  fail "single-process run failed"
echo "single process: $((SECONDS - t0)) s"

t0=$SECONDS
cd "$T"
"$tgslurm" tables --quick --allow-dirty --tablegen "$tablegen" --out "$T/array" --tasks 2 --cpus 1 \
  --time 10 >"$T/submit1.log" 2>&1 || { cat "$T/submit1.log"; fail "submission failed"; exit 1; }
cat "$T/submit1.log"
ntasks=$(($(cat "$T"/array-work/slurm/latest/interval/ntasks) + $(cat "$T"/array-work/slurm/latest/cmax/ntasks)))
((ntasks >= 4)) || fail "only $ntasks array tasks"
wait_submission "$T/array-work/slurm" 200 || exit 1
echo "slurm arrays ($ntasks tasks + 2 merges): $((SECONDS - t0)) s"
same_tables "$T/array" "$T/single" "job arrays"

# ---------------------------------------------------------------- 2. reruns
"$tgslurm" tables --quick --allow-dirty --tablegen "$tablegen" --out "$T/array" --tasks 2 \
  >"$T/submit2.log" 2>&1 || fail "second submission failed"
grep -q "interval: 0 array tasks" "$T/submit2.log" && grep -q "cmax: 0 array tasks" "$T/submit2.log" ||
  { cat "$T/submit2.log"; fail "a rerun with every piece kept submitted array tasks"; }
wait_submission "$T/array-work/slurm" 60 || exit 1

rm "$T"/array-work/CLtable.txt/*/n0007 "$T"/array-work/CMaxf.txt/*/col-0003
"$tgslurm" tables --quick --allow-dirty --tablegen "$tablegen" --out "$T/array" --tasks 2 \
  >"$T/submit3.log" 2>&1 || fail "third submission failed"
latest="$T/array-work/slurm/latest"
[[ "$(cat "$latest/interval/tasks.txt")" == *"cltable "*"--columns 7-7" && $(wc -l <"$latest/interval/tasks.txt") -eq 1 ]] ||
  { cat "$latest/interval/tasks.txt"; fail "the rerun's interval tasks are not just n = 7 of CLtable.txt"; }
# Once the interval tables exist, the critical-value plan sees their pieces too.
[[ "$(cat "$latest/cmax/tasks.txt")" == *"cmaxf "*"--columns 3-3" && $(wc -l <"$latest/cmax/tasks.txt") -eq 1 ]] ||
  { cat "$latest/cmax/tasks.txt"; fail "the rerun's critical-value tasks are not just column 3 of CMaxf.txt"; }
wait_submission "$T/array-work/slurm" 120 || exit 1
same_tables "$T/array" "$T/single" "rerun after two lost pieces"

# ---------------------------------------------------------------- 3. status
"$tgslurm" status --job-dir "$T/array-work/slurm" >"$T/status.txt" 2>&1 || fail "status failed"
cat "$T/status.txt"
grep -q "interval: tasks 1: done 1, running 0, failed 0, waiting 0; merge done" "$T/status.txt" ||
  fail "status: interval stage"
grep -q "pieces CMaxf.txt: 49 of 49 done; missing -" "$T/status.txt" || fail "status: pieces"

# ---------------------------------------------------------------- 4. the study, sharded
if [[ -n "$oi_study" ]]; then
  cov=(--means 2,5,20 --trials 600 --seed 11)
  str=(--signal-means 0,3 --bg-signal-means 5 --background-means 2 --trials 400 --seed 11)
  "$oi_study" --tables "$tables_dir" coverage "${cov[@]}" --out "$T/cov-whole.tsv" 2>/dev/null ||
    fail "unsharded coverage study failed"
  "$oi_study" --tables "$tables_dir" strength "${str[@]}" --out "$T/str-whole.tsv" 2>/dev/null ||
    fail "unsharded strength study failed"
  t0=$SECONDS
  "$tgslurm" study coverage --oi-study "$oi_study" --tables "$tables_dir" --pieces "$T/cov-pieces" \
    --out "$T/cov-array.tsv" --tasks 4 -- "${cov[@]}" --trials-per-unit 250 >"$T/study1.log" 2>&1 ||
    { cat "$T/study1.log"; fail "study submission failed"; }
  "$tgslurm" study strength --oi-study "$oi_study" --tables "$tables_dir" --pieces "$T/str-pieces" \
    --out "$T/str-array.tsv" --tasks 4 -- "${str[@]}" --trials-per-unit 150 >"$T/study2.log" 2>&1 ||
    { cat "$T/study2.log"; fail "study submission failed"; }
  cat "$T/study1.log" "$T/study2.log"
  wait_submission "$T/cov-pieces/slurm" 120 && wait_submission "$T/str-pieces/slurm" 120
  echo "sharded studies: $((SECONDS - t0)) s"
  # Every column but the last (wall seconds) must agree.
  for s in cov str; do
    if ! diff <(awk -F'\t' -v OFS='\t' '{NF--; print}' "$T/$s-whole.tsv") \
      <(awk -F'\t' -v OFS='\t' '{NF--; print}' "$T/$s-array.tsv"); then
      fail "$s: sharded study differs from the unsharded one"
    fi
  done
  [[ $(wc -l <"$T/cov-array.tsv") -eq 4 && $(wc -l <"$T/str-array.tsv") -eq 5 ]] ||
    fail "study results have the wrong number of rows"
fi

# ---------------------------------------------------------------- 5. expected bands of a scan
if [[ -n "$upperlim" ]]; then
  scan=(--events "$scan_data/events.csv" --spectra "$scan_data/signal_rates.csv" --sigma0 1e-45
    --efficiency "$scan_data/efficiency.csv" --exposure 1e4
    --background-spectrum "$scan_data/background.csv" --background-model-only --window 2:50
    --expected 60 --seed 7)
  "$upperlim" scan "${scan[@]}" --threads "$ncpu" --no-plot --no-progress --out "$T/scan-whole" \
    >/dev/null 2>&1 || fail "unsharded scan failed"
  t0=$SECONDS
  "$tgslurm" scan --upperlim "$upperlim" --pieces "$T/scan-pieces" --out "$T/scan-array" --tasks 4 \
    -- "${scan[@]}" >"$T/scan.log" 2>&1 || { cat "$T/scan.log"; fail "scan submission failed"; }
  cat "$T/scan.log"
  wait_submission "$T/scan-pieces/slurm" 120 && echo "sharded scan: $((SECONDS - t0)) s"
  cmp "$T/scan-whole.csv" "$T/scan-array.csv" || fail "scan: merged bands differ from one run"
  "$tgslurm" scan --upperlim "$upperlim" --pieces "$T/scan-pieces" --out "$T/scan-array" --tasks 4 \
    -- "${scan[@]}" >"$T/scan2.log" 2>&1
  grep -q "scan: 0 array tasks" "$T/scan2.log" || fail "scan: a rerun submitted shards already kept"
  wait_submission "$T/scan-pieces/slurm" 60
fi

# ---------------------------------------------------------------- 6. a failing task
mkdir -p "$T/units"
cat >"$T/plan.sh" <<EOF
missing=()
for u in 1 2 3 4; do [[ -e "$T/units/u\$u" ]] || missing+=("\$u"); done
m=\$(IFS=,; echo "\${missing[*]}")
echo "plan file=toy units=4 done=\$((4 - \${#missing[@]})) missing=\${m:--} work=$T/units"
EOF
cat >"$T/unit.sh" <<EOF
a=\${1%-*}; b=\${1#*-}
for ((u = a; u <= b; ++u)); do
  [[ \$u -eq 3 && -e "$T/fail3" ]] && exit 3
  touch "$T/units/u\$u"
done
exit 0
EOF
touch "$T/fail3"
toy=(--name toy --plan "bash $T/plan.sh" --task "bash $T/unit.sh {range}" --merge "touch $T/units/merged"
  --tasks 4 --job-dir "$T/toy-jobs")
"$tgslurm" array "${toy[@]}" >"$T/toy1.log" 2>&1 || { cat "$T/toy1.log"; fail "toy submission failed"; }
for _ in $(seq 60); do
  squeue -h -o '%r' | grep -q DependencyNeverSatisfied && break
  sleep 1
done
"$tgslurm" status --job-dir "$T/toy-jobs" >"$T/toy-status.txt" 2>&1
cat "$T/toy-status.txt"
grep -q "toy: tasks 4: done 3, running 0, failed 1, waiting 0; merge pending" "$T/toy-status.txt" ||
  fail "status after a failed task"
grep -q "task 2 failed (exit 3)" "$T/toy-status.txt" || fail "status: the failed task"
grep -q "pieces toy: 3 of 4 done; missing 3" "$T/toy-status.txt" || fail "status: the toy's units"
rm "$T/fail3"
"$tgslurm" array "${toy[@]}" >"$T/toy2.log" 2>&1 || { cat "$T/toy2.log"; fail "toy resubmission failed"; }
cat "$T/toy2.log"
grep -q "cancelled job" "$T/toy2.log" || fail "the stuck merge was not cancelled"
[[ "$(cat "$T/toy-jobs/latest/toy/tasks.txt")" == "bash $T/unit.sh 3-3" ]] ||
  fail "the resubmission is not just unit 3: $(cat "$T/toy-jobs/latest/toy/tasks.txt")"
wait_submission "$T/toy-jobs" 60 && [[ -e "$T/units/merged" ]] || fail "the toy's merge did not run"

if ((failed)); then exit 1; fi
echo "PASSED"
