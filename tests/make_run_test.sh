#!/usr/bin/env bash
# `make run`'s script (setup/run.sh) with a stand-in for the batch program: a second run on the
# same folder is refused while one runs, and a table of one's own in the folder is kept.
#   make_run_test.sh
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
T=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$T"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The stand-in holds ULoutput's lock as the batch program does, and writes a result. Given
# PROGRAM_HOLD, it first marks PROGRAM_STARTED and keeps running while the file PROGRAM_HOLD
# exists: the test starts what must be refused while it surely runs (no fixed sleep that a
# loaded machine could outlast).
cat >"$T/program" <<'P'
#!/usr/bin/env bash
exec flock -n ULoutput sh -c 'if [ -n "${PROGRAM_HOLD:-}" ]; then
  touch "$PROGRAM_STARTED"
  while [ -e "$PROGRAM_HOLD" ]; do sleep 0.05; done
fi
echo "result $$" >ULoutput'
P
chmod +x "$T/program"

# ---- two at once
touch "$T/hold"
PROGRAM_HOLD=$T/hold PROGRAM_STARTED=$T/started "$root/setup/run.sh" "$T/run" "$T/program" \
  >"$T/first.log" 2>&1 &
first=$!
for _ in $(seq 600); do [[ -e $T/started ]] && break; sleep 0.1; done
[[ -e $T/started ]] || fail "the first run's program did not start: $(cat "$T/first.log")"
"$root/setup/run.sh" "$T/run" "$T/program" >"$T/second.log" 2>&1
rc=$?
[[ $rc -ne 0 ]] || fail "a second make run on the same folder ran"
grep -q "another make run is using $T/run" "$T/second.log" || fail "no message: $(cat "$T/second.log")"
[[ ! -e $T/run/ULoutput.previous ]] || fail "the second run moved the running program's ULoutput aside"
rm -f "$T/hold"
wait "$first" || fail "the first run failed: $(cat "$T/first.log")"
grep -q "^result " "$T/run/ULoutput" || fail "the first run's ULoutput is not its result"

# ---- a batch program started by hand in the folder
touch "$T/hold"
(cd "$T/run" && exec flock ULoutput sh -c 'touch "$0"; while [ -e "$1" ]; do sleep 0.05; done' \
  "$T/held" "$T/hold") &
for _ in $(seq 600); do [[ -e $T/held ]] && break; sleep 0.1; done
"$root/setup/run.sh" "$T/run" "$T/program" >"$T/third.log" 2>&1 && fail "ran beside a running batch program"
grep -q "ULoutput is in use by a batch program" "$T/third.log" || fail "no message: $(cat "$T/third.log")"
rm -f "$T/hold"
wait

# ---- a table of one's own is kept
echo "my table" >"$T/run/CMaxf.txt"
"$root/setup/run.sh" "$T/run" "$T/program" >"$T/fourth.log" 2>&1 || fail "run failed: $(cat "$T/fourth.log")"
[[ "$(cat "$T/run/CMaxf.txt.previous" 2>/dev/null)" == "my table" ]] || fail "the modified table was not kept"
cmp -s "$root/data/tables/CMaxf.txt" "$T/run/CMaxf.txt" || fail "the shipped table was not put in place"
grep -q "kept as $T/run/CMaxf.txt.previous" "$T/fourth.log" || fail "no notice: $(cat "$T/fourth.log")"
echo "another table" >"$T/run/CMaxf.txt"
"$root/setup/run.sh" "$T/run" "$T/program" >/dev/null 2>&1
[[ "$(cat "$T/run/CMaxf.txt.previous")" == "my table" && "$(cat "$T/run/CMaxf.txt.previous.1")" == "another table" ]] ||
  fail "a second table of one's own overwrote the first one kept"

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "make run tests passed"
