#!/usr/bin/env bash
# Builds and runs the core benchmark, then times whole runs through the Python module.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/env.sh"
cmake -S "$ROOT" -B "$ROOT/build/bench" -DCMAKE_BUILD_TYPE=Release -DTAVRO_BUILD_BENCH=ON > /dev/null
cmake --build "$ROOT/build/bench" -j 2 --target tavro_bench
"$ROOT/build/bench/tavro_bench" --benchmark_min_time=0.5 --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true --benchmark_out="$ROOT/build/bench/core.json" \
    --benchmark_out_format=json "$@"
"$VENV_PY" "$ROOT/bench/bench_run.py" --core-json "$ROOT/build/bench/core.json"
