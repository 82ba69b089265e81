#!/usr/bin/env bash
# The README's two commands on a fresh Linux machine with no CUDA toolkit and the oldest
# toolchain we claim: a minimal Debian 11 root (GCC 10, CMake 3.18, GoogleTest 1.10, Python 3.9,
# glibc 2.31), made with debootstrap, that holds git and nothing from NVIDIA. In a fresh clone:
#   1. as a user without root or sudo, scripts/run stops with one line that names the packages
#      it needs, and root installs just those;
#   2. offline, the user's scripts/run says why its download failed;
#   3. interrupted while pip downloads, the user's scripts/run leaves nothing behind: no staging
#      folder, no temporary file, no process;
#   4. two scripts/run of the user's, started together, each print vecmat's 8 lines and gputune's
#      17, on the host execution layer, one waiting while the other brings CMake, Ninja and CUDA
#      13.0's headers from PyPI;
#   5. with a compile error planted, scripts/run shows the compiler's error line;
#   6. as root, scripts/test passes, both presets, with CUDA 13.0 brought from PyPI;
#   7. as the user, configuring with CMake 4.4.5 warns of nothing, as with the CMake of steps 4
#      and 6 (and so root's run left the user's build/ and .tools/ to the user);
#   8. root's scripts/run brings CMake into the user's clone; the user's run after it succeeds;
#   9. with CUDA 12 from NVIDIA's PyPI wheels, as the user installs them with pip, named by
#      CUDA_HOME: scripts/run builds the host layer with their headers and CCCL, bringing no CUDA
#      or CCCL, and scripts/find-cuda says in one line that they hold no compiler; at last the
#      user can remove build/ and .tools/.
# The root is made once and kept in the cache folder until its recipe changes; each run works on
# an overlay of it, so each run installs its packages afresh (their .deb files are kept). The
# wheels downloaded are kept there too (GPU_MEASUREMENTS_WHEELS): they are fetched once per
# machine, and their hashes still decide.
#
# --here makes the same runs on this machine instead, in a mount namespace that hides its CUDA
# toolkit: quicker, for the developer loop. This machine has the packages already, so step 1 is
# left out.
#
# Needs root, and the Debian archive and PyPI. GPU_MEASUREMENTS_CACHE moves the cache folder
# (/var/cache/gpu_measurements); KEEP_WORK=1 keeps the run's files.
set -euo pipefail
# shellcheck source=SCRIPTDIR/../../scripts/lib/help.sh
source "$(dirname "$0")/../../scripts/lib/help.sh"
checkout=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=SCRIPTDIR/../../ci/lib/machine.sh
source "$checkout/ci/lib/machine.sh"
here=0
[ "${1:-}" != --here ] || here=1
base=$cache/debian11-root
newest_cmake=4.4.5  # configuring with it must not warn either
recipe="debootstrap --variant=minbase bullseye
apt-get install --no-install-recommends git ca-certificates
the host's extra CA certificates, a user $user"

[ "$(id -u)" -eq 0 ] || stop "needs root (it makes a Debian root, and runs as another user)"
if [ "$here" -eq 1 ] && [ -z "${FRESH_MACHINE_HIDDEN:-}" ]; then
  # Again, in a mount namespace of its own in which this machine's CUDA toolkit is hidden.
  exec unshare -m --propagation private env FRESH_MACHINE_HIDDEN=1 "$0" "$@"
fi
machine_begin fresh-machine
log=$work/log

# The machine: an overlay of the Debian 11 root with the checkout, the kept wheels and .deb
# files bound in; or, with --here, this machine with its CUDA toolkit hidden.
if [ "$here" -eq 1 ]; then
  for dir in /usr/local/cuda-*; do
    [ ! -d "$dir" ] || mount -t tmpfs -o size=1m none "$dir"
  done
  [ ! -e /usr/local/bin/nvcc ] || mount --bind /dev/null /usr/local/bin/nvcc
  id "$user" >/dev/null 2>&1 || useradd --system --create-home --home-dir "$work/home" --shell /usr/sbin/nologin "$user"
  home=$work/home
  mkdir -p "$home" && chown "$user" "$home"
  git clone -q "$checkout" "$home/checkout"
  chown -R "$user" "$home/checkout"
else
  debian_root_base "$base" "$recipe" "Debian 11 root in $base (once)" bullseye main \
    --no-install-recommends git ca-certificates
  step "a fresh overlay of $base"
  machine_overlay "$base" "$cache/debian11-apt"
fi
# The user's processes on the machine: its uid's, whose root is the machine's (this one's has others).
machine_processes() {
  local uid pid
  uid=$(on_machine root net id -u "$user")
  for pid in $(pgrep -u "$uid"); do
    if [ "$(readlink "/proc/$pid/root")" = "${machine:-/}" ]; then echo "$pid"; fi
  done
}
no_cmake_warning() { [ -f "$1" ] && ! grep -qE '^CMake (Deprecation )?Warning' "$1"; }

if [ "$here" -eq 0 ]; then
  step "1. scripts/run as $user"
  in_clone user net scripts/run
  missing=$(sed -n 's/^install-deps: missing \(.*\); install .*/\1/p' "$work/err")
  check "it stops with exit status 1" [ "$status" -eq 1 ]
  check "with one line that names what to install" [ -n "$missing" ]
  check "and no other" one_error_line
  echo "   root installs: $missing"
  on_machine root net bash -c "apt-get update -qq && apt-get install -y -qq --no-install-recommends $missing" >>"$log" 2>&1 ||
    { tail -n 20 "$log"; stop "cannot install $missing"; }
fi

step "2. scripts/run as $user, offline"
in_clone user offline scripts/run  # and no wheels kept: they must be downloaded
check "it stops with exit status 1" [ "$status" -eq 1 ]
check "with one line that names what it could not download, and why" \
  grep -qE "^run: cannot download [^ ]+ from PyPI: .*(Errno|resolution|unreachable)" "$work/err"
check "not that no distribution matches" eval '! grep -q "No matching distribution" "$work/err"'
[ "$failures" -eq 0 ] || show_err

step "3. scripts/run as $user, interrupted while pip downloads"
# In a process group of its own (job control), so that the signal can be caught as at a terminal.
touch "$machine$home/.started"
set -m
on_machine user net bash -c 'cd "$1" && exec scripts/run' _ "$home/checkout" >"$work/out" 2>"$work/err" &
interrupted=$!
set +m
for _ in $(seq 600); do
  compgen -G "$machine$home/checkout/.tools/*.new.*/download.*" >/dev/null && break
  sleep 0.1
done
sleep 0.2
kill -INT -- "-$interrupted"  # as Ctrl-C does (runuser passes it on as SIGTERM)
status=0
wait "$interrupted" || status=$?
left=$(on_machine root net find /tmp "$home/checkout/.tools" -mindepth 1 -user "$user" -newer "$home/.started" \
  \( -name '*.new*' -o -path '/tmp/*' \))
check "it stops with exit status 130 or 143" eval '[ "$status" -eq 130 ] || [ "$status" -eq 143 ]'
check "with one line that says it was interrupted while bringing" grep -qxE 'run: interrupted \(SIG(INT|TERM)\) while bringing .*' "$work/err"
check "and leaves no staging folder or temporary file" [ -z "$left" ]
check "and no process" [ -z "$(machine_processes)" ]
[ "$failures" -eq 0 ] || { show_err; echo "left: $left"; }

step "4. two scripts/run as $user, started together"
for run in 1 2; do
  on_machine user net env GPU_MEASUREMENTS_WHEELS="$wheels" bash -c 'cd "$1" && exec scripts/run' _ "$home/checkout" \
    >"$work/out$run" 2>"$work/err$run" &
done
statuses=""
for run in 1 2; do
  status=0
  wait -n || status=$?
  statuses+=" $status"
done
for run in 1 2; do
  out=$work/out$run
  check "run $run: it succeeds" [ "$statuses" = " 0 0" ]
  check "run $run: it printed vecmat's 8 lines, an empty one and gputune's 17" [ "$(wc -l <"$out")" -eq 26 ]
  check "run $run: vecmat's dot products" [ "$(grep -c '^Скалярное произведение (.*): 2.09715e+06$' "$out")" -eq 2 ]
  check "run $run: gputune's last line" grep -q '^Минимальное время выполнения: .* ms$' "$out"
done
cat "$work/err1" "$work/err2" >"$work/err"
check "both brought CUDA 13.0's headers" [ "$(grep -c "bringing CUDA 13.0's headers and CCCL" "$work/err")" -eq 2 ]
check "one waited for the other" grep -qE '^note: another run in this checkout is (bringing|building) .*; waiting$' "$work/err"
check "only notes on stderr" [ "$(errors | wc -l)" -eq 0 ]
check "configuring warned of nothing" no_cmake_warning "$machine$home/checkout/build/host.log"
[ "$failures" -eq 0 ] || show_err

step "5. scripts/run as $user, with a compile error planted"
on_machine user net bash -c "echo 'int planted_error(' >>'$home/checkout/gputune/gputune.cpp'"
in_clone user net GPU_MEASUREMENTS_WHEELS="$wheels" scripts/run
check "it stops with exit status 1" [ "$status" -eq 1 ]
check "it shows the compiler's error line" grep -qE 'gputune/gputune\.cpp:[0-9]+:[0-9]+: error: ' "$work/err"
[ "$status" -eq 1 ] || show_err
on_machine user net git -C "$home/checkout" checkout -q gputune/gputune.cpp

step "6. scripts/test as root"
in_clone root net GPU_MEASUREMENTS_WHEELS="$wheels" scripts/test
check "it passes" [ "$status" -eq 0 ]
check "both presets' tests ran" [ "$(grep -c '^100% tests passed' "$work/out")" -eq 2 ]
check "it brought CUDA 13.0" grep -q "bringing CUDA 13.0 (5 wheels" "$work/err"
check "configuring warned of nothing" no_cmake_warning "$work/out"
[ "$status" -eq 0 ] || { tail -n 30 "$work/out"; show_err; }

step "7. configure both presets with CMake $newest_cmake, as $user"
on_machine user net env GPU_MEASUREMENTS_WHEELS="$wheels" bash -c 'cd "$1" && python3 scripts/lib/wheels.py bring .tools/cmake-$2 cmake==$2' \
  _ "$home/checkout" "$newest_cmake" >>"$log" 2>&1 || stop "cannot bring CMake $newest_cmake"
for preset in host cuda; do
  on_machine user net bash -c 'cd "$1" && PATH=$(python3 scripts/lib/build_tools.py) &&
    toolkit=$(scripts/find-cuda "$3" 2>/dev/null) && option=-DCUDAToolkit_ROOT && { [ "$3" = host ] || option=-DCMAKE_CUDA_COMPILER; } &&
    PATH=$PWD/.tools/cmake-$2/cmake/data/bin:$PATH cmake --preset "$3" -B "build/cmake-$2-$3" "$option=$toolkit"' \
    _ "$home/checkout" "$newest_cmake" "$preset" >"$work/out" 2>&1 || { tail -n 20 "$work/out"; failed "$preset: configuring with CMake $newest_cmake"; }
  check "$preset: no warning" no_cmake_warning "$work/out"
done

step "8. scripts/run as root in $user's clone, then as $user"
on_machine user net rm -rf "$home/checkout/.tools/cmake-3.31.10" "$home/checkout/build/host"
in_clone root net GPU_MEASUREMENTS_WHEELS="$wheels" scripts/run
check "root's run succeeds" [ "$status" -eq 0 ]
[ "$here" -eq 1 ] || check "it brought CMake again" grep -q 'bringing CMake 3\.31\.10 into' "$work/err"
check "nothing in build/ and .tools/ is root's" \
  [ -z "$(on_machine root net find "$home/checkout/build" "$home/checkout/.tools" -user root)" ]
[ "$status" -eq 0 ] || show_err
in_clone user net GPU_MEASUREMENTS_WHEELS="$wheels" scripts/run
check "the user's run after it succeeds" [ "$status" -eq 0 ]
check "and prints both reports" [ "$(wc -l <"$work/out")" -eq 26 ]
[ "$status" -eq 0 ] || show_err

step "9. CUDA 12 from PyPI, installed by $user with pip"
cuda12=(nvidia-cuda-runtime-cu12==12.8.90 nvidia-cuda-nvcc-cu12==12.8.93 nvidia-cuda-cccl-cu12==12.8.90)
pypi=$home/pypi
python3 -m pip download -q --no-deps --only-binary=:all: -d "$wheels/pypi-cuda12" "${cuda12[@]}" >>"$log" 2>&1 ||
  stop "cannot download ${cuda12[*]} (log: $log)"
on_machine user net python3 -m pip install -q --no-index --find-links "$wheels/pypi-cuda12" --target "$pypi" \
  "${cuda12[@]}" >>"$log" 2>&1 || stop "cannot install ${cuda12[*]} (log: $log)"
in_clone user net CUDA_HOME="$pypi/nvidia" GPU_MEASUREMENTS_WHEELS="$wheels" scripts/run
check "scripts/run succeeds and prints both reports" [ "$status:$(wc -l <"$work/out")" = 0:26 ]
check "with the wheels' CUDA 12.8" grep -qx "note: CUDA 12.8 in $pypi/nvidia" "$work/err"
check "bringing no CUDA and no CCCL" eval '! grep -qE "bringing (CUDA|CCCL)" "$work/err"'
[ "$status" -eq 0 ] || show_err
in_clone user net CUDA_HOME="$pypi/nvidia" scripts/find-cuda cuda
check "for the GPU build: exit status 1, one line that says the wheels hold no compiler" \
  eval '[ "$status" -eq 1 ] && one_error_line "NVIDIA.s CUDA 12 wheels carry no compiler"'
check "the user can remove build/ and .tools/" on_machine user net rm -rf "$home/checkout/build" "$home/checkout/.tools"

where="Debian 11"
[ "$here" -eq 0 ] || where="this machine, its CUDA toolkit hidden"
echo "fresh machine ($where): $failures failed"
[ "$failures" -eq 0 ]
