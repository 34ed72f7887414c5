#!/usr/bin/env bash
# Installs what the benchmark scripts need beyond the build: nginx (the reference relay), linux-perf
# (profiles), sqlite3 and curl. The load generator is built from tools/load-client. Skips what is present.
set -euo pipefail

packages=(nginx-light linux-perf sqlite3 curl)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
