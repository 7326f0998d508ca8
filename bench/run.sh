#!/usr/bin/env bash
# Load-tests Vantor against nginx on loopback in the same run, and prints each figure as a
# ratio to nginx's, since absolute figures on a shared machine mean little.
#   bench/run.sh [SECONDS] [THREADS] [CONNECTIONS]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-10}
threads=${2:-2}
connections=${3:-64}
vantor_port=18080
nginx_port=18081

scripts/install-deps.sh --bench
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOR_BUILD_BENCH=ON \
    -DVANTOR_BUILD_TESTS=OFF -DVANTOR_BUILD_DEMO=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" >/dev/null

scratch=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

build-bench/bench/vantor_bench_server "$vantor_port" "$threads" &
pids+=($!)
vantor_pid=$!

mkdir -p "$scratch/logs"
cat >"$scratch/nginx.conf" <<CONF
worker_processes $threads;
pid $scratch/nginx.pid;
error_log $scratch/logs/error.log crit;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 1000000;
    client_body_temp_path $scratch/body;
    server {
        listen 127.0.0.1:$nginx_port;
        location = /hello { default_type text/plain; return 200 "Hello, world!"; }
    }
}
CONF
nginx -p "$scratch" -c "$scratch/nginx.conf" -g 'daemon off;' &
pids+=($!)
nginx_pid=$!

for port in $vantor_port $nginx_port; do
    for _ in $(seq 50); do
        curl -fs "http://127.0.0.1:$port/hello" >/dev/null && break
        sleep 0.1
    done
done

rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
tree_rss_kib() {  # a process and its children (nginx's workers)
    local total=0
    for pid in $1 $(pgrep -P "$1" || true); do total=$((total + $(rss_kib "$pid"))); done
    echo "$total"
}

wrk_rps() {
    wrk -t "$threads" -c "$connections" -d "${seconds}s" --latency "http://127.0.0.1:$1/hello" |
        tee "$scratch/wrk-$1.txt" | awk '/Requests\/sec/ {print $2}'
}
h2load_rps() {  # HTTP/1.1 with 16 requests in flight on each connection
    h2load --h1 -D "$seconds" -c "$connections" -t "$threads" -m 16 \
        "http://127.0.0.1:$1/hello" 2>/dev/null | awk '/^finished in/ {print $4}'
}
p99() { awk '$1 == "99%" {print $2}' "$scratch/wrk-$1.txt"; }

echo "== keep-alive, one request at a time per connection (wrk, ${seconds}s, $connections connections)"
vantor_wrk=$(wrk_rps $vantor_port)
vantor_rss=$(rss_kib $vantor_pid)
nginx_wrk=$(wrk_rps $nginx_port)
nginx_rss=$(tree_rss_kib $nginx_pid)
echo "== pipelined, 16 requests in flight per connection (h2load --h1)"
vantor_h2=$(h2load_rps $vantor_port)
nginx_h2=$(h2load_rps $nginx_port)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf '\n%-34s %14s %14s %8s\n' "figure" "vantor" "nginx" "ratio"
printf '%-34s %14s %14s %8s\n' "wrk requests/s" "$vantor_wrk" "$nginx_wrk" "$(ratio "$vantor_wrk" "$nginx_wrk")"
printf '%-34s %14s %14s %8s\n' "wrk p99 latency" "$(p99 $vantor_port)" "$(p99 $nginx_port)" "-"
printf '%-34s %14s %14s %8s\n' "h2load pipelined requests/s" "$vantor_h2" "$nginx_h2" "$(ratio "$vantor_h2" "$nginx_h2")"
printf '%-34s %14s %14s %8s\n' "resident memory after load (KiB)" "$vantor_rss" "$nginx_rss" "$(ratio "$vantor_rss" "$nginx_rss")"
echo
echo "Micro-benchmarks:"
build-bench/bench/vantor_micro_bench --benchmark_min_time=0.2
