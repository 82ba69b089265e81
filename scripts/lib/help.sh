# shellcheck shell=bash
# Sourced first by each command: with -h or --help among the command's words, prints its usage
# and exits 0, doing nothing else. The usage is the docstring of a Python module (usage_file, as
# scripts/lib/entry.sh names it) or else the comment at the top of the command itself.
for word; do
  case $word in
  -h | --help)
    case ${usage_file:=$0} in
    *.py) awk 'NR == 1 { sub(/^"""/, "") } /"""/ { sub(/""".*/, ""); print; exit } { print }' "$usage_file" ;;
    *) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$usage_file" ;;
    esac
    exit 0
    ;;
  esac
done
