#!/usr/bin/env bash
# Builds and runs the core benchmark, then prints its figures with whole runs through the module.
# Arguments go to tavro_bench (Google Benchmark flags, e.g. --benchmark_filter=family:2).
# TAVRO_BENCH_THREADS sets the "all threads" count (default: every hardware thread).
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/env.sh"
OUT="$ROOT/build/bench"
cmake -S "$ROOT" -B "$OUT" -DCMAKE_BUILD_TYPE=Release -DTAVRO_BUILD_BENCH=ON > /dev/null
cmake --build "$OUT" -j 2 --target tavro_bench
mkdir -p "$OUT/networks"
"$OUT/tavro_bench" --write-networks="$OUT/networks"
"$OUT/tavro_bench" --benchmark_out="$OUT/core.json" --benchmark_out_format=json "$@"
"$VENV_PY" "$ROOT/bench/bench_run.py" --core-json "$OUT/core.json" --network-dir "$OUT/networks"
