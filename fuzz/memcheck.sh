#!/usr/bin/env bash
# Valgrind memcheck run of the batch program on examples/ULinput with the shipped tables.
#
#   fuzz/memcheck.sh [PATH/TO/VORAXUpper] [TABLE_FOLDER]
#
# Defaults: build/bin/VORAXUpper and data/tables/. Runs in a temporary folder; prints valgrind's
# summary and ULoutput. Exit status 0 when memcheck reports no error and no definite or indirect
# leak and the program ends with status 0; 1 otherwise; 77 (skipped) when a table is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe=$(realpath "${1:-$root/build/bin/VORAXUpper}")
tables=$(realpath "${2:-$root/data/tables}")
mapfile -t table_files < <(grep -o '"[A-Za-z_]*\.txt"' "$root/tables/table_names.h" | tr -d '"')  # their one list
for f in "${table_files[@]}"; do
  [[ -f $tables/$f ]] || { echo "memcheck skipped: $tables/$f is missing"; exit 77; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/upperlim-memcheck-XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$tables"/*.txt "$work"/
cp "$root/examples/ULinput" "$work/ULinput"
: > "$work/ULoutput"
cd "$work"
status=0
start=$(date +%s)
valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
  --show-leak-kinds=definite,indirect --track-origins=yes --log-file=memcheck.log "$exe" > stdout.txt 2> stderr.txt ||
  status=$?
echo "memcheck of $exe: exit status $status, $(($(date +%s) - start)) s"
grep -E 'ERROR SUMMARY|definitely lost|indirectly lost|All heap blocks' memcheck.log || true
echo "---- ULoutput ----"
cat ULoutput
if ((status != 0)); then
  echo "---- memcheck log ----"
  cat memcheck.log
  exit 1
fi
