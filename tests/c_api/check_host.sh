#!/usr/bin/env bash
# Runs the example host on a short recording and on faulty input.
#   check_host.sh HOST DATA_DIR
set -u
host=$1
data=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# expect_run TITLE STATUS EXPECTED_STDERR COMMAND...: runs COMMAND, compares exit status and the
# whole of standard error.
expect_run() {
  local title=$1 status=$2 expected=$3
  shift 3
  "$@" >"$work/out" 2>"$work/err"
  local got=$?
  [[ $got == "$status" ]] || fail "$title: exit status $got, expected $status"
  local err
  err=$(cat "$work/err")
  [[ "$err" == "$expected" ]] || fail "$title: standard error was '$err', expected '$expected'"
}

# Each pulse line is "<samples fed>\t<pulse time>"; the pulse times must lie between the start of
# the run and shortly after its end (a trough of 50 samples puts the pulse 0.25 s ahead). They need
# not increase: each is the firing's wall-clock time plus half the length of its own trough.
check_pulses() {
  local title=$1 expected_counts=$2 start=$3 end=$4
  local counts
  counts=$(cut -f1 "$work/out" | tr '\n' ' ')
  [[ "$counts" == "$expected_counts" ]] || fail "$title: pulses after samples '$counts', not '$expected_counts'"
  awk -F'\t' -v start="$start" -v end="$end" '
    NF != 2 || $2 !~ /^[0-9]+\.[0-9][0-9][0-9][0-9][0-9][0-9]$/ { print "malformed line: " $0; bad = 1 }
    $2 + 0 < start - 1 || $2 + 0 > end + 2 { print "pulse time " $2 " outside the run"; bad = 1 }
    END { exit bad }' "$work/out" >&2 || fail "$title: pulse lines"
}

recording=$data/sine_1hz_5s.txt
config=$data/pulses.yaml

# One trough per second ends at 0.5, 1.5, ... 4.5 s: one pulse in each chunk of 100 samples.
start=$(date +%s.%N)
five="tidewell_host: 500 samples in 5 chunks, 5 pulses"
expect_run "file, chunks of 100" 0 "$five" "$host" -n 100 "$config" "$recording"
check_pulses "file, chunks of 100" "100 200 300 400 500 " "$start" "$(date +%s.%N)"

start=$(date +%s.%N)
expect_run "stdin, chunks of 100" 0 "$five" "$host" -n 100 "$config" - <"$recording"
check_pulses "stdin, chunks of 100" "100 200 300 400 500 " "$start" "$(date +%s.%N)"

# A single chunk reports only the last accepted firing; a ragged last chunk is fed too.
start=$(date +%s.%N)
expect_run "one chunk" 0 "tidewell_host: 500 samples in 1 chunks, 1 pulses" \
  "$host" -n 1000 "$config" "$recording"
check_pulses "one chunk" "500 " "$start" "$(date +%s.%N)"
expect_run "ragged chunks" 0 "tidewell_host: 500 samples in 3 chunks, 3 pulses" \
  "$host" -n 220 "$config" "$recording"

expect_run "no triggers" 0 "tidewell_host: 500 samples in 5 chunks, 0 pulses" \
  "$host" "$data/no_triggers.yaml" "$recording"
[[ ! -s "$work/out" ]] || fail "no triggers: standard output is not empty"

printf '1.5\n\n# a comment\nabc\n2\n' >"$work/bad.txt"
expect_run "not a number" 1 'tidewell_host: <stdin>:4: not a finite number: "abc"' \
  "$host" "$config" <"$work/bad.txt"
printf '1.5\nnan\n' >"$work/nan.txt"
expect_run "not finite" 1 "tidewell_host: $work/nan.txt:2: not a finite number: \"nan\"" \
  "$host" "$config" "$work/nan.txt"
printf '1.5 2.5\n' >"$work/two.txt"
expect_run "two numbers on a line" 1 "tidewell_host: $work/two.txt:1: not a finite number: \"1.5 2.5\"" \
  "$host" "$config" "$work/two.txt"
expect_run "missing samples file" 1 "tidewell_host: cannot open $work/none.txt: No such file or directory" \
  "$host" "$config" "$work/none.txt"

"$host" "$work/none.yaml" "$recording" >"$work/out" 2>"$work/err"
status=$?
[[ $status == 1 ]] || fail "missing config: exit status $status"
grep -q '^Error creating signal processor from config: Failed to read config file: ' "$work/err" ||
  fail "missing config: '$(cat "$work/err")'"

for args in "" "-n" "-n 0 $config" "-n x $config" "$config $recording extra"; do
  # shellcheck disable=SC2086
  "$host" $args >/dev/null 2>&1 </dev/null
  status=$?
  [[ $status == 2 ]] || fail "usage '$args': exit status $status, expected 2"
done

[[ $failures == 0 ]] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "example host checks passed"
