# shellcheck shell=bash
# Sourced first by each command in ci/ and tests/machines/: with -h or --help among the command's
# words, prints the comment at the top of the command (what it does, how to call it) and exits
# 0, doing nothing else.
for word; do
  case $word in
  -h | --help)
    awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
    exit 0
    ;;
  esac
done
