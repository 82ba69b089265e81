#!/usr/bin/env bash
# A GPU build run where no driver is installed: one line on stderr naming the program, the
# failed call and the runtime's reason; exit status 1; nothing on stdout. The reason is the
# runtime's for a missing driver library, or (where a driver library is installed but no GPU or
# kernel module is present) for a missing device.
# Skipped (77) where the CUDA driver reports a usable GPU.
set -u
program=$1
name=$(basename "$program")
if python3 "$(dirname "$0")/../../scripts/lib/gpus.py" >/dev/null; then
  echo "the CUDA driver reports a usable GPU; this test needs a machine without one"
  exit 77
fi
# shellcheck source=SCRIPTDIR/../lib/checks.sh
source "$(dirname "$0")/../lib/checks.sh"
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
"$program" >"$out" 2>"$err"
status=$?
[ "$status" -eq 1 ] || failed "exit status $status, expected 1"
[ ! -s "$out" ] || { failed "stdout not empty:"; cat "$out"; }
lines=$(wc -l <"$err")
[ "$lines" -eq 1 ] || failed "stderr has $lines lines, expected 1"
reasons="CUDA driver version is insufficient for CUDA runtime version|no CUDA-capable device is detected"
grep -Eq "^$name: cuda[A-Za-z]+: ($reasons)$" "$err" || { failed "unexpected stderr:"; cat "$err"; }
cat "$err"
[ "$failures" -eq 0 ]
