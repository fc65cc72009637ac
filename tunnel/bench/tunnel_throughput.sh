#!/usr/bin/env bash
# TCP throughput through the tunnel in the namespace harness, 10 s in each direction with iperf3:
# our library on the client (tunnel_driver) against wireguard-go on the server, then, in the same
# harness instance, wireguard-go on both ends. Also reports the driver's start time (start called
# to the first TCP connection through the tunnel) and its peak memory. Needs root.
#
#   tunnel/bench/tunnel_throughput.sh BUILD_DIR [SECONDS]
set -euo pipefail

BUILD="$(cd "${1:?usage: $0 BUILD_DIR [SECONDS]}" && pwd)"
SECS="${2:-10}"
DRIVER="$BUILD/tunnel/tunnel_driver"
HARNESS="$BUILD/tests/e2e/harness"
[ -x "$DRIVER" ] || { echo "missing $DRIVER" >&2; exit 1; }
[ -x "$HARNESS" ] || { echo "missing $HARNESS" >&2; exit 1; }

ID="tb$(head -c4 /dev/urandom | od -An -tx1 | tr -d ' \n')"
WORK="$(mktemp -d /tmp/korvo-bench-XXXXXX)"
DRIVER_PID=""
cleanup() {
  [ -z "$DRIVER_PID" ] || kill -TERM "$DRIVER_PID" 2>/dev/null || true
  "$HARNESS" down "$ID" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

"$HARNESS" up "$ID" --owner-pid $$ >"$WORK/env"
# shellcheck disable=SC1090
. "$WORK/env"
SERVER_IP="${SERVER_TUN_V4}"

client() { "$HARNESS" client "$ID" -- "$@"; }
server() { "$HARNESS" server "$ID" -- "$@"; }

# One iperf3 server for the whole run, on the server's tunnel address.
server iperf3 -s -B "$SERVER_IP" -D --pidfile "$WORK/iperf.pid"
sleep 0.3

# bits per second received, from iperf3's JSON report
rate() { python3 -c 'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"])'; }
measure() {  # label, extra iperf3 args
  local up down
  up="$(client iperf3 -c "$SERVER_IP" -t "$SECS" -J | rate)"
  down="$(client iperf3 -c "$SERVER_IP" -t "$SECS" -R -J | rate)"
  echo "$up $down"
}

# --- our library on the client
"$HARNESS" client "$ID" -- "$DRIVER" --private-key-file "$CLIENT_WG_KEYFILE" --peer-key "$SERVER_WG_PUBKEY" \
  --endpoint "$SERVER_WG_ENDPOINT" --address "$CLIENT_TUN_V4" --address "$CLIENT_TUN_V6" \
  --allowed-ip 0.0.0.0/0 --allowed-ip ::/0 --probe-tcp "$SERVER_IP:5201" \
  >"$WORK/driver.out" 2>"$WORK/driver.err" &
DRIVER_PID=$!
for _ in $(seq 300); do
  grep -q "driver: running on" "$WORK/driver.out" && break
  kill -0 "$DRIVER_PID" 2>/dev/null || { cat "$WORK/driver.out" "$WORK/driver.err" >&2; exit 1; }
  sleep 0.1
done
read -r OURS_UP OURS_DOWN < <(measure)
kill -TERM "$DRIVER_PID"
wait "$DRIVER_PID" || true
DRIVER_PID=""
START_US="$(sed -n 's/^driver: first packet through tunnel after \([0-9]*\) us$/\1/p' "$WORK/driver.out")"
RSS_KIB="$(sed -n 's/^driver: peak rss \([0-9]*\) KiB$/\1/p' "$WORK/driver.out")"

# --- wireguard-go on the client
WGC="wgc-$ID"
client env LOG_LEVEL=error wireguard-go "$WGC"
client wg set "$WGC" private-key "$CLIENT_WG_KEYFILE" peer "$SERVER_WG_PUBKEY" \
  endpoint "$SERVER_WG_ENDPOINT" allowed-ips 0.0.0.0/0,::/0
client ip addr add "$CLIENT_TUN_V4" dev "$WGC"
client ip link set "$WGC" mtu 1420 up
client ip route add "$SERVER_IP/32" dev "$WGC"
read -r WG_UP WG_DOWN < <(measure)

python3 - "$OURS_UP" "$OURS_DOWN" "$WG_UP" "$WG_DOWN" "$START_US" "$RSS_KIB" "$SECS" <<'PY'
import sys
ou, od, wu, wd = (float(x) for x in sys.argv[1:5])
start_us, rss, secs = sys.argv[5], sys.argv[6], sys.argv[7]
g = lambda b: f"{b / 1e9:.3f} Gbit/s"
print(f"iperf3 TCP, {secs} s per direction, MTU 1420")
print(f"client -> server   ours {g(ou)}   wireguard-go {g(wu)}   ratio {ou / wu:.2f}")
print(f"server -> client   ours {g(od)}   wireguard-go {g(wd)}   ratio {od / wd:.2f}")
print(f"start called -> first TCP connection through the tunnel: {int(start_us) / 1000:.1f} ms" if start_us else "start time: not measured")
print(f"driver peak RSS: {rss} KiB" if rss else "peak RSS: not reported")
PY
