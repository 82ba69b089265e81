# shellcheck shell=bash
# Sourced first by each command in scripts/. With -h or --help among its words, prints the
# command's usage (its header comment, after the first line) and exits 0 at once, building and
# bringing nothing. The commands are Python behind their first lines: entry_python makes sure
# python3 is there.

for word; do
  case $word in
  -h | --help)
    awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
    exit 0
    ;;
  esac
done
lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# Where python3 is missing, installs it with what JOB needs (install-deps) and pip, so that a
# machine that lacks all of them is told so in one line; exits where that cannot be done.
entry_python() {  # JOB
  command -v python3 >/dev/null 2>&1 || "$lib/install-deps" "$1" pip || exit
}
