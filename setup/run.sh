#!/usr/bin/env bash
# `make run`: lays out the run folder (setup/prepare-run.sh), runs the batch program there and
# prints its ULoutput, one run at a time per folder.
#
#   setup/run.sh RUN_DIR PROGRAM [INPUT]
#
# A second `make run` on the same folder while one runs is refused before it touches anything
# (RUN_DIR/.make-run.lock, held with flock for the whole run), and so is a run while a batch
# program started by hand in that folder holds the lock of its ULoutput.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
run=${1:?usage: run.sh RUN_DIR PROGRAM [INPUT]}
program=${2:?usage: run.sh RUN_DIR PROGRAM [INPUT]}
input=${3:-}

if [[ -e $run && ! -d $run ]]; then
  echo "make run: $run exists and is not a folder" >&2
  exit 1
fi
mkdir -p "$run"
exec 9>"$run/.make-run.lock"
if ! flock -n 9; then
  echo "make run: another make run is using $run (it holds $run/.make-run.lock): wait for it to end" >&2
  exit 1
fi
if [[ -e $run/ULoutput ]] && ! flock -n "$run/ULoutput" true; then
  echo "make run: $run/ULoutput is in use by a batch program running in $run: wait for it to end" >&2
  exit 1
fi
"$root/setup/prepare-run.sh" "$run" ${input:+"$input"}
(cd "$run" && exec "$program" 9>&-)
echo "---- $run/ULoutput ----"
cat "$run/ULoutput"
