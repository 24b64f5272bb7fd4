#!/usr/bin/env bash
# Peak resident memory of one exchange whose reply streams MIB mebibytes (default 300): the
# client's figure from /usr/bin/time -v, the server being a process of its own.
#   PAYDEMO_BENCH_DIR=build/bench bash bench/core/reply_memory.sh [MIB]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${PAYDEMO_BENCH_DIR:-$PWD/build/bench}
probe=$build/bench/core/paydemo_reply_memory
mib=${1:-300}
[[ -x "$probe" ]] || { echo "bench/core: $probe is not built"; exit 1; }
coproc SERVER { exec "$probe" serve $((mib * 1024 * 1024)); }
read -r url ca <&"${SERVER[0]}"
/usr/bin/time -v "$probe" fetch "$url" "$ca" 2>&1 | grep -E "^reply|Maximum resident|Elapsed"
eval "exec ${SERVER[1]}>&-"
wait "$SERVER_PID" 2>/dev/null || true
