#!/bin/sh
# Builds and runs the daemon benchmark in the namespace harness (root only).
#   daemon/bench/run_rpc_daemon_bench.sh [BUILD_DIR] [--fresh N] [--kept N] [--connects N]
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build}
[ $# -gt 0 ] && shift
if [ "$(id -u)" != 0 ]; then
  echo "run_rpc_daemon_bench.sh: needs root (network namespaces)" >&2
  exit 77
fi
[ -f "$build/build.ninja" ] || cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --target rpc_daemon_bench -- -j4
echo "machine: $(nproc) CPUs, load: $(cut -d' ' -f1-3 /proc/loadavg)"
exec "$build/daemon/rpc_daemon_bench" "$@"
