#!/usr/bin/env bash
# tgslurm without a cluster (--dry-run, or no sbatch on PATH): the scan's shards are kept under
# a key of its settings, and bad batch options are refused before anything is written.
#   tgslurm_args_test.sh
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tgslurm="$here/tgslurm"
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A stand-in for upperlim: tgslurm only runs it inside the jobs, never here.
printf '#!/bin/sh\nexit 0\n' >"$T/upperlim"
chmod +x "$T/upperlim"
printf 'energy\n3.9\n' >"$T/ev.csv"

# The task commands of the latest submission under PIECES.
tasks_of() { cat "$(readlink -f "$1/slurm/latest")/scan/tasks.txt"; }

# ---- shards keyed by the settings
submit() {  # submit PIECES SCAN-OPTIONS...
  local pieces=$1
  shift
  "$tgslurm" scan --dry-run --upperlim "$T/upperlim" --pieces "$pieces" --out "$T/out" --tasks 2 \
    -- --events "$T/ev.csv" --spectra sp.csv "$@" --expected 10 >"$T/log" 2>&1
}
submit "$T/p" --sigma0 1e-45 || fail "first submission: $(cat "$T/log")"
[[ $(tasks_of "$T/p" | wc -l) -eq 2 ]] || fail "first submission: not 2 tasks"
# The shards of that scan complete: a rerun with the same settings submits nothing ...
for f in $(tasks_of "$T/p" | grep -o "$T/p/shard-[^ ]*\.json"); do echo '{}' >"$f"; done
sleep 1  # a new submission folder (named by the second)
submit "$T/p" --sigma0 1e-45 || fail "rerun: $(cat "$T/log")"
[[ $(tasks_of "$T/p" | wc -l) -eq 0 ]] || fail "a rerun of the same scan submitted shards again"
# ... and one with a corrected --sigma0, or an events file that changed, computes every shard.
sleep 1
submit "$T/p" --sigma0 2e-45 || fail "corrected rerun: $(cat "$T/log")"
[[ $(tasks_of "$T/p" | wc -l) -eq 2 ]] || fail "a rerun with another --sigma0 reused the old shards"
sleep 1
printf 'energy\n4.1\n' >"$T/ev.csv"
submit "$T/p" --sigma0 1e-45 || fail "rerun on new events: $(cat "$T/log")"
[[ $(tasks_of "$T/p" | wc -l) -eq 2 ]] || fail "a rerun on another events file reused the old shards"
grep -q -- "--merge $T/p/shard-[0-9a-f]*-0-of-2.json $T/p/shard-[0-9a-f]*-1-of-2.json" \
  "$(readlink -f "$T/p/slurm/latest")/scan/merge.txt" || fail "the merge does not name the keyed shards"

# ---- bad batch options: status 2 and a message, nothing written, nothing submitted
refused() {  # refused MESSAGE-PART tgslurm-arguments...
  local want=$1
  shift
  rm -rf "$T/q"
  "$tgslurm" "$@" >"$T/log" 2>&1
  local rc=$?
  [[ $rc -eq 2 ]] || fail "tgslurm $*: exit $rc, not 2: $(cat "$T/log")"
  grep -qF -- "$want" "$T/log" || fail "tgslurm $*: no \"$want\" in: $(cat "$T/log")"
  [[ ! -e "$T/q" ]] || fail "tgslurm $*: wrote $T/q before refusing"
}
scan_args=(--upperlim "$T/upperlim" --pieces "$T/q" --out "$T/out")
for bad in 0 -1 1.5 "" abc; do
  refused "--tasks: \"$bad\" is not a positive integer" scan --dry-run --tasks "$bad" "${scan_args[@]}" \
    -- --sigma0 1e-45 --expected 10
done
refused '--cpus: "0" is not a positive integer' scan --dry-run --cpus 0 "${scan_args[@]}" -- --expected 10
refused '--max-running: "0" is not a positive integer' scan --dry-run --max-running 0 "${scan_args[@]}" \
  -- --expected 10
refused '--tasks needs a value' scan --dry-run "${scan_args[@]}" --tasks
refused '--tasks: "x" is not a positive integer' array --dry-run --tasks x --name q --units 4 \
  --task 'true {range}' --merge true --job-dir "$T/q"
# Without sbatch on PATH (and no --dry-run) nothing is written either.
mkdir -p "$T/bin"
for tool in bash sh env dirname readlink sha256sum cut date mkdir ln cat awk seq paste wc sed mv rm chmod printf grep; do
  p=$(command -v "$tool") && ln -sf "$p" "$T/bin/$tool"
done
PATH="$T/bin" refused "sbatch not found on PATH" scan "${scan_args[@]}" -- --expected 10

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "tgslurm argument tests passed"
