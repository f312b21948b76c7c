#!/usr/bin/env bash
# Starts a one-node Slurm cluster on this machine (munged, slurmctld and
# slurmd with a configuration of its own in a temporary folder, no systemd),
# runs scripts/slurm-array over a few files, and holds every output to a
# local run of skyloom-batch, byte for byte, and the shared manifest to one
# line per file. Exits 77 (skipped) with the reason when no cluster can run
# here: the Slurm or munge programs are missing, or the daemons do not start.
#
#   slurm_array_test.sh SKYLOOM_BATCH ARRAY_SCRIPT
set -uo pipefail

batch=$(realpath "$1") array_script=$(realpath "$2")
skip() { echo "SKIPPED: $*" >&2; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }

for p in munged mungekey slurmctld slurmd sbatch sinfo squeue; do
  command -v "$p" >/dev/null || PATH=$PATH:/usr/sbin command -v "$p" >/dev/null || skip "$p is not installed"
done
export PATH=$PATH:/usr/sbin

tmp=$(mktemp -d /tmp/skyloom-slurm.XXXXXX)
chmod 0755 "$tmp"  # slurmd's spool and the job's files are read as SlurmUser
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
show_logs() { for f in "$tmp"/*.log; do echo "--- $f" >&2; tail -n 20 "$f" >&2; done; }

# A free TCP port at or above $1.
free_port() {
  local p=$1
  while (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || ss -ltn 2>/dev/null | grep -q ":$p\b"; do p=$((p + 1)); done
  echo "$p"
}

# munge: a key of our own and a socket in the temporary folder.
mkdir -m 0700 "$tmp/munge"
mungekey -c -k "$tmp/munge/key" >/dev/null 2>&1 || dd if=/dev/urandom of="$tmp/munge/key" bs=1024 count=1 2>/dev/null
chmod 0400 "$tmp/munge/key"
munged --key-file="$tmp/munge/key" --socket="$tmp/munge/socket" --pid-file="$tmp/munge/pid" \
  --log-file="$tmp/munged.log" --seed-file="$tmp/munge/seed" --force ||
  { show_logs; skip "munged does not start"; }
pids+=("$(cat "$tmp/munge/pid")")

host=$(hostname -s)
base=$((20000 + RANDOM % 20000))
ctld_port=$(free_port "$base")
slurmd_port=$(free_port $((ctld_port + 1)))
cpus=$(nproc)
mkdir -p "$tmp/state" "$tmp/spool" "$tmp/out" "$tmp/local"
conf=$tmp/slurm.conf
cat >"$conf" <<CONF
ClusterName=skyloom-test
SlurmctldHost=$host
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$tmp/munge/socket
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldPidFile=$tmp/slurmctld.pid
SlurmdPidFile=$tmp/slurmd.pid
SlurmctldLogFile=$tmp/slurmctld.log
SlurmdLogFile=$tmp/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SwitchType=switch/none
ReturnToService=2
SlurmctldTimeout=30
SlurmdTimeout=30
InactiveLimit=0
MinJobAge=300
KillWait=5
Waittime=0
SchedulerType=sched/builtin
NodeName=$host CPUs=$cpus State=UNKNOWN
PartitionName=test Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
printf 'ConstrainCores=no\nConstrainRAMSpace=no\n' >"$tmp/cgroup.conf"
export SLURM_CONF=$conf

slurmctld -D -f "$conf" >>"$tmp/slurmctld.out.log" 2>&1 &
pids+=($!)
slurmd -D -f "$conf" >>"$tmp/slurmd.out.log" 2>&1 &
pids+=($!)

# Up when the node is idle; a minute at most.
up=""
for _ in $(seq 120); do
  state=$(sinfo -h -n "$host" -o %T 2>/dev/null | head -n 1)
  [ "$state" = idle ] && { up=1; break; }
  for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null || { show_logs; skip "a Slurm daemon ended at start (state: ${state:-none})"; }; done
  sleep 0.5
done
[ -n "$up" ] || { show_logs; skip "the node did not become idle within a minute (state: ${state:-none})"; }

# A handful of files, one of them bad; a settings file as the window writes it.
src=$tmp/src
mkdir -p "$src"
printf 'saturation = on\nsaturation-factor = 1.40\nband = mid-high\ncyan-red = 6\n' >"$tmp/night.txt"
: >"$tmp/list.txt"
for k in 1 2 3 4 5; do
  # Inputs from a PPM that the batch tool reads and writes out as 16-bit TIFF.
  w=$((30 + k * 7)) h=$((20 + k * 5))
  {
    printf 'P6\n%d %d\n255\n' "$w" "$h"
    head -c $((w * h * 3)) /dev/urandom
  } >"$src/seed$k.ppm"
  "$batch" --color off --curve off "$src/seed$k.ppm" "$src/frame$k.tif" >/dev/null 2>&1 || fail "cannot make input $k"
  echo "$src/frame$k.tif" >>"$tmp/list.txt"
done
echo "not an image" >"$src/broken.fits"
echo "$src/broken.fits" >>"$tmp/list.txt"

tasks=3
job_out=$(sbatch --parsable --wait --array=0-$((tasks - 1)) --output="$tmp/task-%a.log" --chdir="$tmp" \
  --export=ALL,SKYLOOM_BATCH="$batch" --time=5 \
  "$array_script" "$tmp/list.txt" "$tmp/night.txt" "$tmp/out" png "$tmp/manifest.jsonl" 2>&1)
status=$?
echo "sbatch: $job_out (status $status)"
# The array fails as a whole because of the bad file; the task holding it ends with 1.
[ "$status" -ne 0 ] || fail "the array succeeded although one input is bad"

for k in 1 2 3 4 5; do
  "$batch" --settings "$tmp/night.txt" "$src/frame$k.tif" "$tmp/local/frame$k.png" 2>/dev/null || fail "local run $k"
  cmp -s "$tmp/out/frame$k.png" "$tmp/local/frame$k.png" || { cat "$tmp"/task-*.log >&2; fail "frame$k.png differs from a local run"; }
done
[ ! -e "$tmp/out/broken.png" ] || fail "the bad file left an output"

lines=$(wc -l <"$tmp/manifest.jsonl")
[ "$lines" -eq 6 ] || { cat "$tmp/manifest.jsonl" >&2; fail "the manifest holds $lines lines, not 6"; }
for k in 1 2 3 4 5; do
  [ "$(grep -c "\"input\":\"$src/frame$k.tif\",.*\"status\":\"ok\"" "$tmp/manifest.jsonl")" -eq 1 ] ||
    fail "frame$k is not in the manifest once as ok"
done
grep -q "\"input\":\"$src/broken.fits\",.*\"status\":\"failed\"" "$tmp/manifest.jsonl" || fail "broken.fits is not failed"

# Each task had its share: every task wrote a log, and each file is in exactly one of them.
for a in $(seq 0 $((tasks - 1))); do [ -s "$tmp/task-$a.log" ] || fail "task $a wrote nothing"; done
for name in frame1.tif frame2.tif frame3.tif frame4.tif frame5.tif broken.fits; do
  [ "$(grep -l "$src/$name" "$tmp"/task-*.log | wc -l)" -eq 1 ] || fail "$name is not in exactly one task's log"
done
echo "slurm array: $tasks tasks, 6 files, outputs identical to local runs"
