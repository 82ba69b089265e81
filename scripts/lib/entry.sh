# shellcheck shell=bash
# What each command in scripts/ is: a Python module here, whose docstring is its usage.
#   source scripts/lib/entry.sh MODULE JOB "$@"
# With -h or --help among the words, prints the usage and exits 0 at once, building and bringing
# nothing. Otherwise makes sure python3 is there (where it is missing, install-deps installs it
# with what JOB needs and pip, so that a machine that lacks all of them is told so in one line)
# and runs the module.
lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
module=$1 job=$2
shift 2
usage_file=$lib/$module
# shellcheck source=SCRIPTDIR/help.sh
source "$lib/help.sh"
command -v python3 >/dev/null 2>&1 || "$lib/install-deps" "$job" pip || exit
exec python3 "$lib/$module" "$@"
