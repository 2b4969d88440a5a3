#!/bin/sh
# Runs a command against a one-node Slurm cluster on this machine, started
# for it and stopped when it ends:
#   sh tools/local-slurm.sh COMMAND [ARG...]
# munged, slurmctld and slurmd run from a temporary directory that holds
# their key, sockets, configuration, state, spool, logs and the futures'
# batchtools registries; on every way out (the command's end, an error, a
# signal) they are stopped by their PIDs and the directory removed.  The exit
# status is the command's.  Needs root (the daemons run as root and munge)
# and Debian's packages munge, slurmctld, slurmd and slurm-client.
#
# The command sees SLURM_CONF (so sbatch, squeue and scancel find this
# cluster), QUORVALE_SLURM=1 (the cluster tests run only then),
# R_FUTURE_CACHE_PATH (future.batchtools writes its registries there, not
# into the working directory) and USER, which batchtools passes to
# `squeue --user`: unset, squeue lists no job and every running job is taken
# for expired.  Jobs inherit the environment (sbatch's default), R_LIBS
# included, so they load the packages the caller loads.
# QUORVALE_SLURM_PORT (6817) and the next port are slurmctld's and slurmd's.
set -eu

[ "$#" -gt 0 ] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "$0: the daemons need root" >&2; exit 2; }
for tool in munged slurmctld slurmd sinfo setpriv; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$0: $tool is missing" >&2; exit 2; }
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvale-slurm.XXXXXX")
pids=""
stop_all() {
  status=$?
  trap - EXIT INT TERM HUP
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  for pid in $pids; do
    tries=0
    while kill -0 "$pid" 2>/dev/null && [ "$tries" -lt 50 ]; do sleep 0.1; tries=$((tries + 1)); done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$dir"
  exit "$status"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# A stopped daemon's log, shown when the cluster does not come up.
fail() {
  echo "$0: $1" >&2
  for log in "$dir"/munge/munged.log "$dir"/slurmctld.log "$dir"/slurmd.log; do
    [ -f "$log" ] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
  done
  exit 1
}

# munge: its own key (in a folder only munge reads) and socket (in one
# everybody may search, as munged demands), owned by the munge user it runs as.
chmod 0755 "$dir"
mkdir -m 0700 "$dir/munge"
mkdir -m 0755 "$dir/munge-socket"
dd if=/dev/urandom of="$dir/munge/munge.key" bs=1024 count=1 2>/dev/null
chmod 0400 "$dir/munge/munge.key"
chown -R munge:munge "$dir/munge" "$dir/munge-socket"
socket="$dir/munge-socket/munge.socket"
setpriv --reuid=munge --regid=munge --init-groups munged --foreground \
  --socket="$socket" --key-file="$dir/munge/munge.key" --pid-file="$dir/munge-socket/munged.pid" \
  --log-file="$dir/munge/munged.log" --seed-file="$dir/munge/munged.seed" >/dev/null 2>&1 &
pids="$!"
tries=0
until [ -S "$socket" ]; do
  kill -0 "$!" 2>/dev/null || fail "munged stopped"
  [ "$tries" -lt 100 ] || fail "munged did not open its socket in 10 s"
  sleep 0.1; tries=$((tries + 1))
done

port=${QUORVALE_SLURM_PORT:-6817}
cpus=$(nproc)
memory=$(awk '/^MemTotal:/ { print int($2 / 1024 * 0.9) }' /proc/meminfo)
mkdir "$dir/state" "$dir/spool" "$dir/futures"
cat > "$dir/slurm.conf" <<EOF
ClusterName=quorvale
SlurmctldHost=localhost
SlurmUser=root
SlurmctldPort=$port
SlurmdPort=$((port + 1))
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/backfill
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/none
MpiDefault=none
ReturnToService=2
SlurmctldTimeout=30
SlurmdTimeout=30
NodeName=localhost CPUs=$cpus RealMemory=$memory State=UNKNOWN
PartitionName=local Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF="$dir/slurm.conf"

# In the foreground (-D), so that $! is the daemon; slurmd is told its node
# name, which is not the machine's host name.
slurmctld -D -i -f "$SLURM_CONF" >/dev/null 2>&1 &
pids="$pids $!"
slurmd -D -N localhost -f "$SLURM_CONF" >/dev/null 2>&1 &
pids="$pids $!"
tries=0
until [ "$(sinfo -h -n localhost -o %t 2>/dev/null)" = "idle" ]; do
  for pid in $pids; do kill -0 "$pid" 2>/dev/null || fail "a daemon stopped"; done
  [ "$tries" -lt 300 ] || fail "the node was not idle after 30 s"
  sleep 0.1; tries=$((tries + 1))
done

export QUORVALE_SLURM=1 R_FUTURE_CACHE_PATH="$dir/futures"
USER=${USER:-$(id -un)}
export USER
"$@"
