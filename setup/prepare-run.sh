#!/usr/bin/env bash
# Lays out the run folder for `make run`: the shipped tables, a ULinput and an empty ULoutput.
# Whatever a previous run left there is kept or replaced only with a notice on standard output.
#
#   setup/prepare-run.sh RUN_DIR [INPUT]
#
# Without INPUT a ULinput already in RUN_DIR is kept (else examples/ULinput is copied); with INPUT
# that file becomes RUN_DIR/ULinput (a different one already there is kept as ULinput.previous).
# A non-empty ULoutput of a previous run is kept as ULoutput.previous.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
run=${1:?usage: prepare-run.sh RUN_DIR [INPUT]}
input=${2:-}
say() { echo "make run: $*"; }

if [[ -n $input && ! -f $input ]]; then
  echo "make run: INPUT=$input is not a readable file" >&2
  exit 1
fi
if [[ -e $run && ! -d $run ]]; then
  echo "make run: $run exists and is not a folder" >&2
  exit 1
fi
mkdir -p "$run"

# Tables: the shipped ones. One that differs from the shipped file (a table of one's own) is
# kept as TABLE.previous (TABLE.previous.N when that name holds another file) and replaced, with
# a notice.
mapfile -t tables < <(grep -o '"[A-Za-z_]*\.txt"' "$root/tables/table_names.h" | tr -d '"')  # their one list
for t in "${tables[@]}"; do
  src=$root/data/tables/$t
  [[ -f $src ]] || continue
  if [[ -e $run/$t ]] && ! cmp -s "$src" "$run/$t"; then
    kept=$t.previous
    n=1
    while [[ -e $run/$kept ]] && ! cmp -s "$run/$t" "$run/$kept"; do
      kept=$t.previous.$n
      n=$((n + 1))
    done
    mv -f "$run/$t" "$run/$kept"
    say "$run/$t differs from data/tables/$t: kept as $run/$kept and replaced by the shipped table"
  fi
  cmp -s "$src" "$run/$t" 2> /dev/null || cp "$src" "$run/$t"
done

# ULinput.
if [[ -n $input ]]; then
  if [[ -e $run/ULinput ]] && ! cmp -s "$input" "$run/ULinput"; then
    mv -f "$run/ULinput" "$run/ULinput.previous"
    say "$run/ULinput of a previous run kept as $run/ULinput.previous; running $input"
  fi
  cmp -s "$input" "$run/ULinput" 2> /dev/null || cp "$input" "$run/ULinput"
elif [[ -e $run/ULinput ]]; then
  if cmp -s "$root/examples/ULinput" "$run/ULinput"; then
    :
  else
    say "keeping $run/ULinput of a previous run (make run INPUT=FILE runs another file)"
  fi
else
  cp "$root/examples/ULinput" "$run/ULinput"
fi

# ULoutput: must exist before the run; the previous results are kept aside.
if [[ -s $run/ULoutput ]]; then
  mv -f "$run/ULoutput" "$run/ULoutput.previous"
  say "$run/ULoutput of the previous run kept as $run/ULoutput.previous"
fi
: > "$run/ULoutput"
