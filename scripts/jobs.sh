#!/usr/bin/env bash
# Prints how many compilers or test processes the scripts run at once: one per core, but at most one
# per 3 GiB of memory, since a sanitizer build's largest units take over a gigabyte each and the
# Windows build may run beside a Linux one. SIGHTRA_JOBS, when set, is taken as it is.
set -euo pipefail
if [ -n "${SIGHTRA_JOBS:-}" ]; then
  echo "$SIGHTRA_JOBS"
  exit 0
fi
cores=$(nproc)
memory_kib=$(sed -n 's/^MemTotal: *\([0-9]*\) kB$/\1/p' /proc/meminfo)
by_memory=$((memory_kib / (3 * 1024 * 1024)))
jobs=$((cores < by_memory ? cores : by_memory))
echo $((jobs > 0 ? jobs : 1))
