# shellcheck shell=bash disable=SC2154  # $checkout and $log are the caller's
# Sourced by the checks that run the README's commands on a machine of their own, as a user would
# (ci/check-cuda12, tests/machines/fresh_machine.sh): an overlay of a Debian root kept in the cache
# folder (ci/lib/debian-root.sh), or this machine itself ($machine empty). Needs root.
# GPU_MEASUREMENTS_CACHE moves the cache folder (/var/cache/gpu_measurements), which also keeps
# the wheels the runs download; KEEP_WORK=1 keeps a run's files ($work).
# shellcheck source=SCRIPTDIR/../../tests/lib/checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tests/lib/checks.sh"
# shellcheck source=SCRIPTDIR/debian-root.sh
source "$(dirname "${BASH_SOURCE[0]}")/debian-root.sh"
user=gpu-measurements-user
cache=${GPU_MEASUREMENTS_CACHE:-/var/cache/gpu_measurements}
wheels=$cache/wheels
machine="" home=/home/$user

# At the start: the lock (one check at a time on this machine: the roots and their mounts are
# shared), a work folder cache/NAME.*, and at every end nothing left mounted and no work folder.
machine_begin() {  # NAME
  mkdir -p "$cache" "$wheels"
  chmod 1777 "$wheels"  # the user's runs keep what they download too
  exec 9>"$cache/lock"
  flock 9
  work=$(mktemp -d "$cache/$1.XXXXXX")
  chmod 755 "$work"
  trap machine_end EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  debian_root_unmount_all
}
machine_end() {
  debian_root_unmount_all
  [ -n "${KEEP_WORK:-}" ] || rm -rf --one-file-system "$work"
}

# The machine: an overlay of the root BASE, with the checkout's commits (a bare copy: a worktree's
# .git points outside the checkout), the kept wheels and the kept .deb files (the folder APT_CACHE)
# bound in, and a fresh clone of the checkout's branch in the user's home.
machine_overlay() {  # BASE APT_CACHE
  machine=$work/root
  mkdir -p "$machine" "$work/upper" "$work/overlay" "$2"
  mount -t overlay overlay -o "lowerdir=$1,upperdir=$work/upper,workdir=$work/overlay" "$machine"
  debian_root_mount "$machine"
  git clone -q --bare "$checkout" "$work/src.git" >>"$log" 2>&1 || stop "cannot copy the checkout (log: $log)"
  debian_root_bind "$machine" "$work/src.git" /src
  debian_root_bind "$machine" "$wheels" "$wheels"
  debian_root_bind "$machine" "$2" /var/cache/apt/archives
  # git 2.47 clones a repository owned by another user only where the user's settings call it safe.
  { on_machine user net git config --global --add safe.directory /src &&
    on_machine user net git clone -q /src "$home/checkout"; } >>"$log" 2>&1 || stop "cannot clone the checkout (log: $log)"
}

# COMMAND... on the machine as WHO (root, or user: no root, no sudo), NET (net, or offline: no
# network), with stdin closed and the environment of a login.
on_machine() {  # WHO NET COMMAND...
  local login=(env -i HOME="$home" LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
  local net=() root=()
  [ "$1" = root ] || login=(runuser -u "$user" -- "${login[@]}")
  [ "$2" = net ] || net=(unshare -n)
  [ -z "$machine" ] || root=(chroot "$machine")
  shift 2
  "${net[@]}" "${root[@]}" "${login[@]}" "$@" </dev/null
}

# COMMAND... in the clone, as WHO, NET, with the VARIABLE=VALUE words before it; stdout goes to
# $work/out, stderr to $work/err, its exit status to $status. Prints the time and the status.
in_clone() {  # WHO NET [VARIABLE=VALUE...] COMMAND...
  local started=$SECONDS
  status=0
  on_machine "$1" "$2" bash -c 'cd "$1" && shift && exec env "$@"' _ "$home/checkout" "${@:3}" \
    >"$work/out" 2>"$work/err" || status=$?
  echo "   $((SECONDS - started)) s, exit status $status"
}
