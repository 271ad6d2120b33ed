#!/usr/bin/env bash
# Sets up the environment and runs every test: the C++ unit tests (plain and under
# AddressSanitizer + UndefinedBehaviorSanitizer, with the fuzz tests played against a sanitizer
# build of the module, and the threaded step under ThreadSanitizer) through CTest, then the
# Python tests.
source "$(dirname "${BASH_SOURCE[0]}")/scripts/env.sh"

JOBS="${JOBS:-2}"
build_cpp() {  # build directory, extra CMake arguments...
    local dir="$1"; shift
    cmake -S "$ROOT" -B "$dir" -DTAVRO_BUILD_TESTS=ON "$@" > /dev/null
    cmake --build "$dir" -j "$JOBS"
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS"
}

echo "== C++ unit tests"
build_cpp "$ROOT/build/cpp" -DCMAKE_BUILD_TYPE=Release
echo "== C++ unit tests and the fuzz tests under AddressSanitizer + UndefinedBehaviorSanitizer"
build_cpp "$ROOT/build/cpp-sanitize" -DCMAKE_BUILD_TYPE=Debug -DTAVRO_SANITIZE=ON -DTAVRO_BUILD_MODULE=ON \
    -DPython_EXECUTABLE="$VENV_PY" -Dpybind11_DIR="$("$VENV_PY" -m pybind11 --cmakedir)"
echo "== The threaded step, its recorded pipe flows and the worker pool under ThreadSanitizer (clang)"
cmake -S "$ROOT" -B "$ROOT/build/cpp-tsan" -DTAVRO_BUILD_TESTS=ON -DTAVRO_THREAD_SANITIZE=ON \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$ROOT/build/cpp-tsan" -j "$JOBS"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$ROOT/build/cpp-tsan" --output-on-failure -j "$JOBS" -R 'ThreadedStep|WorkerPool|RecordedPipeFlows'
echo "== Python tests"
MPLBACKEND=Agg "$VENV_PY" -m pytest "$@"
