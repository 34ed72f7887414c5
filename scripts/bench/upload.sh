#!/usr/bin/env bash
# The agent's peak resident memory while it relays a firmware upload (200 MB by default) to the camera
# simulator, printed next to the file size. Everything runs on loopback in a scratch home; the agent
# takes port 5555, which must be free.
#   scripts/bench/upload.sh [size in MB]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
size_mb=${1:-200}

cmake -S . -B build -G Ninja -DSIGHTRA_SEED_CAMERA_ADDRESS=127.0.0.1 -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target sightra-agent sightra-camera-sim >/dev/null

work=$(mktemp -d)
pids=()
. "$root/scripts/children.sh"
cleanup() {
  stop_running_children -TERM "${pids[@]}"
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work" XDG_DATA_HOME="$work/.local/share"

build/tools/camera-sim/sightra-camera-sim --port 0 --step-ms 0 >"$work/camera.out" &
pids+=($!)
for _ in $(seq 1 100); do
  camera_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/camera.out")
  [ -n "$camera_port" ] && break
  sleep 0.1
done

if curl -s -o /dev/null http://127.0.0.1:5555/; then
  echo "port 5555 is taken by another program; stop it first" >&2
  exit 1
fi
build/service/shell/sightra-agent >/dev/null &
agent=$!
pids+=($agent)
# Ours once its own log says so (not merely something answering on the port).
log_folder="$XDG_DATA_HOME/QUORBAL/SightraAgent/logs"
for _ in $(seq 1 100); do
  grep -qs "Server started on port 5555" "$log_folder"/*.log && break
  sleep 0.1
done
if ! grep -qs "Server started on port 5555" "$log_folder"/*.log; then
  echo "the agent did not start its server" >&2
  exit 1
fi
curl -s -o /dev/null -X POST -H 'Content-Type: application/json' http://127.0.0.1:5555/api/agent/set_config \
  -d "{\"device_ip\":\"127.0.0.1\",\"device_port\":\"$camera_port\"}"

# A firmware package the simulator accepts: its header line carries the image's CRC-32.
python3 - "$work/firmware.pkg" "$size_mb" <<'PY'
import sys, zlib
path, size = sys.argv[1], int(sys.argv[2]) * 1000 * 1000
block = bytes(range(256)) * 4096
crc, left, chunks = 0, size, []
while left > 0:
    piece = block[:min(left, len(block))]
    crc = zlib.crc32(piece, crc)
    chunks.append(len(piece))
    left -= len(piece)
with open(path, "wb") as out:
    out.write(b"SIGHTRA-FW/1 board=SIM-BOARD-A1 version=9.9.9 crc=%08X\n" % crc)
    for length in chunks:
        out.write(block[:length])
PY

rss() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$agent/status"; }
before_kib=$(rss VmRSS)
echo 5 >"/proc/$agent/clear_refs"
start=$(date +%s.%N)
reply=$(curl -s -F "file=@$work/firmware.pkg" http://127.0.0.1:5555/api/offline_upgrade)
end=$(date +%s.%N)
peak_kib=$(rss VmHWM)
file_bytes=$(stat -c %s "$work/firmware.pkg")

# Reference: the same upload straight to the camera (which now answers that it has this version).
ref_start=$(date +%s.%N)
curl -s -o /dev/null -F "file=@$work/firmware.pkg" "http://127.0.0.1:$camera_port/api/offline_upgrade"
ref_end=$(date +%s.%N)

awk -v file="$file_bytes" -v before="$before_kib" -v peak="$peak_kib" -v start="$start" -v end="$end" \
    -v ref_start="$ref_start" -v ref_end="$ref_end" \
    -v reply="$reply" 'BEGIN {
  printf "reply:                       %s\n", reply
  printf "file size:                   %8.1f MiB\n", file / 1048576
  printf "agent RSS before the upload: %8.1f MiB\n", before / 1024
  printf "agent peak RSS during it:    %8.1f MiB\n", peak / 1024
  printf "peak growth / file size:     %8.3f\n", (peak - before) * 1024 / file
  printf "upload time through the agent: %6.2f s\n", end - start
  printf "upload time straight to camera: %5.2f s (ratio %.2f)\n", ref_end - ref_start, (end - start) / (ref_end - ref_start)
}'
