#!/usr/bin/env bash
# Whether a GPU is there is the CUDA driver's answer, not nvidia-smi's: scripts/lib/gpus.py and the
# tests that depend on it, run against a stand-in driver library that has one GPU, none, or fails,
# with a stand-in nvidia-smi first on PATH that claims an H100 or that cannot reach the driver
# (the system's own, in /usr/bin where a driver package put it, stays on PATH behind it).
# Usage: find_gpu.sh STAND_IN_DRIVER_DIR PROGRAM
set -u
driver=$1 program=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=SCRIPTDIR/../lib/checks.sh
source "$(dirname "$0")/../lib/checks.sh"
mkdir -p "$work/smi" "$work/no-smi"
printf '#!/bin/sh\necho "GPU 0: NVIDIA H100 80GB HBM3 (UUID: GPU-0)"\n' >"$work/smi/nvidia-smi"
printf '#!/bin/sh\necho "NVIDIA-SMI has failed because it couldn'"'"'t communicate with the NVIDIA driver."\nexit 9\n' \
  >"$work/no-smi/nvidia-smi"
chmod +x "$work/smi/nvidia-smi" "$work/no-smi/nvidia-smi"

# COMMAND... with the stand-in driver having GPU CAPABILITY (empty: none), and an nvidia-smi that
# claims a GPU or fails; prints the command's exit status and the first line it prints, notes aside.
with_driver() {  # CAPABILITY smi|no-smi COMMAND...
  local capability=$1 path=$work/$2:$PATH out status
  shift 2
  out=$(env PATH="$path" LD_LIBRARY_PATH="$driver" STAND_IN_GPU_CAPABILITY="$capability" "$@" 2>&1 </dev/null)
  status=$?
  echo "$status $(grep -v '^note: ' <<<"$out" | head -n 1)"
}
expect "a GPU, though nvidia-smi cannot reach the driver" "0 90" "$(with_driver 90 no-smi python3 "$root/scripts/lib/gpus.py")"
expect "no GPU, though nvidia-smi claims one" "1 " "$(with_driver '' smi python3 "$root/scripts/lib/gpus.py")"
# --describe: the driver's CUDA version and release (from the library's file name), then the GPU
# with its UUID and PCI bus id.
expect "the driver's whole answer" "driver 13000|release 550.54.15|gpu 90 Stand-in GPU|\
uuid GPU-00112233-4455-6677-8899-aabbccddeeff|pci 0000:65:00.0" \
  "$(env LD_LIBRARY_PATH="$driver" STAND_IN_GPU_CAPABILITY=90 python3 "$root/scripts/lib/gpus.py" --describe | paste -sd '|')"
expect "GPU tests skipped where the driver has none" 77 \
  "$(GPU_LOGS=$work/logs with_driver '' smi "$root/tests/cuda/gpu_check.sh" values vecmat_gpu_values "$program" |
    cut -d' ' -f1)"
expect "the no-driver test skipped where the driver has a GPU" 77 \
  "$(with_driver 90 no-smi "$root/tests/cuda/no_driver.sh" "$program" | cut -d' ' -f1)"
expect "a run's record names the GPU and the driver the CUDA driver reports" \
  "0 9.0 13.0 550.54.15 GPU-00112233-4455-6677-8899-aabbccddeeff 0000:65:00.0" \
  "$(with_driver 90 no-smi python3 -c 'import sys; sys.path.insert(0, sys.argv[1] + "/scripts/lib"); import machine
driver, gpus = machine.driver_and_gpus(machine.describe_gpus())
print(gpus[0]["compute_capability"], driver["cuda_version"], driver["release"], gpus[0]["uuid"], gpus[0]["pci_bus_id"])
' "$root")"

# A driver that is there and fails (cuInit gives 803 after an update without a restart) is named,
# and is no machine without a GPU: scripts/run stops, a GPU test fails rather than skips.
mismatch="the CUDA driver is installed but fails: cuInit gives CUDA_ERROR_SYSTEM_DRIVER_MISMATCH (803)"
export STAND_IN_CUINIT_STATUS=803
expect "a failing driver: gpus.py names it" "3 $mismatch" "$(with_driver 90 smi python3 "$root/scripts/lib/gpus.py" | cut -d';' -f1)"
expect "  scripts/run stops with that line" "1 run: $mismatch" "$(with_driver 90 smi "$root/scripts/run" | cut -d';' -f1)"
expect "  a GPU test fails with it" "1 $mismatch" \
  "$(GPU_LOGS=$work/logs with_driver 90 smi "$root/tests/cuda/gpu_check.sh" values vecmat_gpu_values "$program" |
    cut -d';' -f1)"
# One that crashes the query is named too, not taken for a machine without a GPU.
expect "a crashing driver: gpus.py names it" "3 the CUDA driver is installed but its query was ended by signal 6" \
  "$(STAND_IN_CUINIT_STATUS=abort with_driver 90 smi python3 "$root/scripts/lib/gpus.py" | cut -d';' -f1)"
unset STAND_IN_CUINIT_STATUS

[ "$failures" -eq 0 ]
