# shellcheck shell=bash disable=SC2154  # $work is the caller's
# Sourced by the shell tests and the checks in ci/: each check prints one line, "ok: WHAT" or
# "FAILED: WHAT", and $failures counts the failed ones; the script ends with [ "$failures" -eq 0 ].

failures=0
failed() {  # WHAT: one failed check
  echo "FAILED: $*"
  failures=$((failures + 1))
}
check() {  # WHAT COMMAND...: passes where COMMAND succeeds
  if "${@:2}"; then echo "ok: $1"; else failed "$1"; fi
}
expect() {  # WHAT EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "ok: $1"; else failed "$1: got '$3', expected '$2'"; fi
}
step() { printf '== %s\n' "$*"; }
stop() {  # MESSAGE: ends the script at once, with one line on stderr in its name
  echo "$(basename "$0" .sh): $*" >&2
  exit 1
}

# A run's stderr, in $work/err: its lines but the notes; whether they are one line, holding TEXT.
errors() { grep -v '^note: ' "$work/err"; }
one_error_line() { [ "$(errors | wc -l)" -eq 1 ] && errors | grep -q -- "${1:-}"; }
show_err() { echo "--- stderr:"; tail -n 30 "$work/err"; }
