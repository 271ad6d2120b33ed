// Conversion of a run's series into the dictionary of NumPy arrays that run() returns.
#pragma once

#include <pybind11/pybind11.h>

#include "solver/run_result.hpp"

namespace tavro {

// Consumes the result: every series becomes the storage of its array, nothing is copied.
pybind11::dict toResultDict(RunResult&& result);

}  // namespace tavro
