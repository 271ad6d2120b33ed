// The result dictionary: each series is moved into a heap-held owner and exposed as a
// one-dimensional NumPy array over its buffer, with the owner as the array's base.
#include "result_dict.hpp"

#include <pybind11/numpy.h>

#include <memory>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace tavro {
namespace {

template <class T>
py::array_t<T> toArray(std::vector<T>&& values) {
    auto owner = std::make_unique<std::vector<T>>(std::move(values));
    py::capsule base(owner.get(), [](void* p) { delete static_cast<std::vector<T>*>(p); });
    std::vector<T>* held = owner.release();  // the capsule owns it from here on
    const auto n = static_cast<py::ssize_t>(held->size());
    return py::array_t<T>({n}, {static_cast<py::ssize_t>(sizeof(T))}, held->data(), base);
}

template <class T>
py::dict toInnerDict(SeriesMap<T>&& map) {
    py::dict d;
    for (Series<T>& s : map) {
        d[py::str(s.id)] = toArray(std::move(s.values));
    }
    map.clear();
    return d;
}

}  // namespace

py::dict toResultDict(RunResult&& r) {
    py::dict out;
    out["time"] = toArray(std::move(r.time));
    out["node_head"] = toInnerDict(std::move(r.node_head));
    out["node_pressure"] = toInnerDict(std::move(r.node_pressure));
    out["node_cavitation"] = toInnerDict(std::move(r.node_cavitation));
    out["node_cavity_volume"] = toInnerDict(std::move(r.node_cavity_volume));
    out["node_cavity_active"] = toInnerDict(std::move(r.node_cavity_active));
    out["node_cavity_collapse_flag"] = toInnerDict(std::move(r.node_cavity_collapse_flag));
    out["node_cavity_collapse_count"] = toInnerDict(std::move(r.node_cavity_collapse_count));
    out["pipe_flow_gpm"] = toInnerDict(std::move(r.pipe_flow_gpm));
    out["valve_position"] = toInnerDict(std::move(r.valve_position));
    out["valve_velocity"] = toInnerDict(std::move(r.valve_velocity));
    out["valve_setting"] = toInnerDict(std::move(r.valve_setting));
    out["pump_speed"] = toInnerDict(std::move(r.pump_speed));
    out["turbine_speed"] = toInnerDict(std::move(r.turbine_speed));
    return out;
}

}  // namespace tavro
