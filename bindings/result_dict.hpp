// Conversion of a run's series into the dictionary of NumPy arrays that run() returns.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "solver/moc_solver.hpp"
#include "solver/run_result.hpp"

namespace tavro {

// Consumes the result: every series becomes the storage of its arrays, nothing is copied. The
// dictionary holds "time" and the series the run recorded.
pybind11::dict toResultDict(RunResult&& result);

// The envelopes of the solver's last run, as arrays.
pybind11::dict envelopesDict(MOCSolver& solver);

// The discretisation report, as arrays over the pipes in input order.
pybind11::dict discretisationDict(const std::vector<DiscretisationRow>& rows);

}  // namespace tavro
