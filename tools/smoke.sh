#!/usr/bin/env bash
# Smoke test of the release programs (tools/build.sh release first).
#
# Each program starts from its shipped sample configuration, with only the
# addresses replaced (through the GXR_ environment overrides): port 0 for
# every server it runs, so the kernel picks free ports and the program logs
# what it bound ("HTTP API server listening at HOST:PORT", "Korvel gRPC
# gateway listening at HOST:PORT"); the script reads the ports from the logs.
# Then, without any database cluster:
#   gateway      /metrics answers; a bare POST /api/v1/stop and /start (no
#                body, no Content-Length) answer 200 at once;
#   destination  it dials a gateway address that never answers gRPC (the
#                gateway's HTTP port), so it stays in its connect phase:
#                /metrics answers and GET /api/v1/status and a bare POST
#                /api/v1/stop answer 500 "Client is not initialized";
#   both         a request for another host (DNS rebinding) gets 403, and
#                SIGTERM ends the program with status 0.
# Every wait is bounded (a generous deadline that only bounds a failure):
# the script fails, never hangs.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${RELEASE_DIR:-build/release}/src/cmd
gateway=$bin/gateway/gateway
destination=$bin/destination/destination
deadline_s=60
work=$(mktemp -d)
pids=()
passed=0

cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "smoke: FAIL: $*" >&2
  for log in "$work"/*.log; do
    [[ -f $log ]] || continue
    echo "--- $log" >&2
    tail -n 30 "$log" >&2
  done
  exit 1
}

# wait_port LOG TEXT PID: the port of the first "TEXT HOST:PORT" in LOG,
# polled until the deadline or until the program ends.
wait_port() {
  local log=$1 text=$2 pid=$3 end=$((SECONDS + deadline_s)) line
  while ((SECONDS < end)); do
    line=$(grep -oE "$text [^ \"]+:[0-9]+" "$log" | head -n 1 || true)
    if [[ -n $line ]]; then
      echo "${line##*:}"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || fail "$(basename "$log" .log) ended before logging \"$text\""
    sleep 0.1
  done
  fail "no \"$text\" in $log within ${deadline_s}s"
}

# expect STATUS BODY_PART CURL_ARGS...: one request, its status and a part
# of its body ("" for none) checked.
expect() {
  local want=$1 part=$2 got
  shift 2
  got=$(curl -sS --max-time "$deadline_s" -o "$work/body" -w '%{http_code}' "$@") ||
    fail "curl $* did not answer within ${deadline_s}s"
  [[ $got == "$want" ]] || fail "curl $*: status $got, want $want: $(head -c 300 "$work/body")"
  [[ -z $part ]] || grep -qF -- "$part" "$work/body" || fail "curl $*: no \"$part\" in: $(head -c 300 "$work/body")"
  passed=$((passed + 1))
}

# stop_with_sigterm NAME PID: SIGTERM, then the exit status must be 0.
stop_with_sigterm() {
  local name=$1 pid=$2 end=$((SECONDS + deadline_s)) status=0
  kill -TERM "$pid"
  while kill -0 "$pid" 2>/dev/null; do
    # Ended but not yet collected (a zombie, state Z): wait below takes it.
    [[ $(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null) == Z ]] && break
    ((SECONDS < end)) || fail "$name still running ${deadline_s}s after SIGTERM"
    sleep 0.1
  done
  wait "$pid" || status=$?
  [[ $status == 0 ]] || fail "$name ended with status $status after SIGTERM"
  grep -qF "Got SIGTERM, exiting." "$work/$name.log" || fail "$name did not log its SIGTERM"
  passed=$((passed + 1))
}

for program in "$gateway" "$destination"; do
  [[ -x $program ]] || fail "$program is missing: run tools/build.sh release first"
done

# The gateway: its sample configuration, servers on port 0.
env 'GXR_GATEWAY.GRPC_SERVER.PORT=0' 'GXR_GATEWAY.HTTP_SERVER.PORT=0' \
  "$gateway" --config examples/gateway.yaml >"$work/gateway.log" 2>&1 &
gw_pid=$!
pids+=("$gw_pid")
gw_http=$(wait_port "$work/gateway.log" "HTTP API server listening at" "$gw_pid")
wait_port "$work/gateway.log" "Korvel gRPC gateway listening at" "$gw_pid" >/dev/null
gw=http://127.0.0.1:$gw_http
expect 200 "# TYPE process_cpu_seconds_total" "$gw/metrics"
expect 200 "" -X POST "$gw/api/v1/stop"
expect 200 "" -X POST "$gw/api/v1/start"
expect 403 "request for another host" -H "Host: evil.example:$gw_http" "$gw/metrics"
expect 403 "request for another host" -X POST -H "Host: evil.example:$gw_http" \
  -H "Origin: http://evil.example:$gw_http" "$gw/api/v1/stop"

# The destination: its sample configuration, its HTTP server on port 0, its
# gateway an address that never answers gRPC, retried long past this test.
env 'GXR_DESTINATION.HTTP_SERVER.PORT=0' "GXR_DESTINATION.GATEWAY.PORT=$gw_http" \
  'GXR_DESTINATION.RETRY_ATTEMPTS=1000' \
  "$destination" --config examples/destination.yaml >"$work/destination.log" 2>&1 </dev/null &
dst_pid=$!
pids+=("$dst_pid")
dst_http=$(wait_port "$work/destination.log" "HTTP API server listening at" "$dst_pid")
dst=http://127.0.0.1:$dst_http
expect 200 "# TYPE process_cpu_seconds_total" "$dst/metrics"
expect 500 "Client is not initialized" "$dst/api/v1/status"
expect 500 "Client is not initialized" -X POST "$dst/api/v1/stop"
expect 403 "request for another host" -H "Host: evil.example:$dst_http" "$dst/api/v1/status"

stop_with_sigterm destination "$dst_pid"
stop_with_sigterm gateway "$gw_pid"
echo "smoke: $passed passed, 0 failed"
