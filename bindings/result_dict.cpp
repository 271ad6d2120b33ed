// The result dictionary: each series' block of samples is handed to a heap-held owner and each
// id's samples exposed as a one-dimensional NumPy array over its part of the block, with the
// owner as the array's base.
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

// The map's block goes to one owner; each id's array is a view of its run of samples, with the
// owner as its base.
template <class T>
py::dict toInnerDict(SeriesMap<T>&& map) {
    py::dict d;
    T* block = map.block.release();
    if (block == nullptr) {
        for (Series<T>& s : map) d[py::str(s.id)] = py::array_t<T>(static_cast<py::ssize_t>(s.values.size()));
    } else {
        py::capsule base(block, [](void* p) { freeSamples(p); });
        for (Series<T>& s : map) {
            const auto n = static_cast<py::ssize_t>(s.values.size());
            d[py::str(s.id)] = py::array_t<T>({n}, {static_cast<py::ssize_t>(sizeof(T))}, s.values.data(), base);
        }
    }
    map.entries.clear();
    return d;
}

}  // namespace

py::dict toResultDict(RunResult&& r) {
    py::dict out;
    out["time"] = toArray(std::move(r.time));
    auto put = [&](SeriesKey key, auto& map) {
        const auto k = static_cast<std::size_t>(key);
        if (r.recorded[k]) out[py::str(std::string(SERIES_NAMES[k]))] = toInnerDict(std::move(map));
    };
    put(SeriesKey::NodeHead, r.node_head);
    put(SeriesKey::NodePressure, r.node_pressure);
    put(SeriesKey::NodeCavitation, r.node_cavitation);
    put(SeriesKey::NodeCavityVolume, r.node_cavity_volume);
    put(SeriesKey::NodeCavityActive, r.node_cavity_active);
    put(SeriesKey::NodeCavityCollapseFlag, r.node_cavity_collapse_flag);
    put(SeriesKey::NodeCavityCollapseCount, r.node_cavity_collapse_count);
    put(SeriesKey::PipeFlow, r.pipe_flow_gpm);
    put(SeriesKey::ValvePosition, r.valve_position);
    put(SeriesKey::ValveVelocity, r.valve_velocity);
    put(SeriesKey::ValveSetting, r.valve_setting);
    put(SeriesKey::PumpSpeed, r.pump_speed);
    put(SeriesKey::TurbineSpeed, r.turbine_speed);
    put(SeriesKey::VesselGasVolume, r.vessel_gas_volume);
    put(SeriesKey::VesselFlow, r.vessel_flow_gpm);
    put(SeriesKey::StandpipeLevel, r.standpipe_level);
    put(SeriesKey::AirPocketVolume, r.air_pocket_volume);
    put(SeriesKey::AirMass, r.air_mass);
    put(SeriesKey::DeviceHeadUpstream, r.device_head_upstream);
    put(SeriesKey::DeviceHeadDownstream, r.device_head_downstream);
    put(SeriesKey::PipeFlowStart, r.pipe_flow_start_gpm);
    put(SeriesKey::PipeFlowEnd, r.pipe_flow_end_gpm);
    return out;
}

py::dict envelopesDict(MOCSolver& solver) {
    const Envelopes& e = solver.get_envelopes();
    const SolverState& st = solver.state;
    py::dict out;
    py::list ids;
    for (const NodeState& n : st.nodes) ids.append(py::str(n.input.id));
    out["node_ids"] = ids;
    out["node_head_max"] = toArray(std::vector<double>(e.node_head_max));
    out["node_head_min"] = toArray(std::vector<double>(e.node_head_min));
    out["node_pressure_max"] = toArray(std::vector<double>(e.node_pressure_max));
    out["node_pressure_min"] = toArray(std::vector<double>(e.node_pressure_min));
    out["node_head_max_time"] = toArray(std::vector<double>(e.node_head_max_time));
    out["node_head_min_time"] = toArray(std::vector<double>(e.node_head_min_time));
    out["node_pressure_max_time"] = toArray(std::vector<double>(e.node_pressure_max_time));
    out["node_pressure_min_time"] = toArray(std::vector<double>(e.node_pressure_min_time));
    out["node_cavitated"] = toArray(std::vector<std::int32_t>(e.node_cavitated));
    py::dict head_max;
    py::dict head_min;
    py::dict position;
    const Grid& g = st.grid;
    for (std::size_t p = 0; p < g.pipes.size(); ++p) {
        const PipeState& ps = g.pipes[p];
        const py::str id(solver.network.pipes[p].id);
        const auto first = e.point_head_max.begin() + static_cast<std::ptrdiff_t>(ps.offset);
        const auto first_min = e.point_head_min.begin() + static_cast<std::ptrdiff_t>(ps.offset);
        head_max[id] = toArray(std::vector<double>(first, first + ps.num_points));
        head_min[id] = toArray(std::vector<double>(first_min, first_min + ps.num_points));
        std::vector<double> x(static_cast<std::size_t>(ps.num_points));
        const double reach = ps.length / static_cast<double>(ps.num_points - 1);
        for (std::size_t j = 0; j < x.size(); ++j) x[j] = reach * static_cast<double>(j);
        position[id] = toArray(std::move(x));
    }
    out["pipe_head_max"] = head_max;
    out["pipe_head_min"] = head_min;
    out["pipe_point_position"] = position;
    // The vapour cavities inside each pipe (the discrete cavity model keeps them; 0 otherwise).
    py::dict cavity_max;
    py::dict cavity_collapses;
    for (std::size_t p = 0; p < g.pipes.size(); ++p) {
        const py::str id(solver.network.pipes[p].id);
        const bool kept = p < g.cavity_largest.size();
        cavity_max[id] = py::float_(kept ? g.cavity_largest[p] : 0.0);
        cavity_collapses[id] = py::int_(kept ? g.cavity_collapses[p] : 0);
    }
    out["pipe_cavity_volume_max"] = cavity_max;
    out["pipe_cavity_collapse_count"] = cavity_collapses;
    return out;
}

py::dict discretisationDict(const std::vector<DiscretisationRow>& rows) {
    py::list ids;
    std::vector<std::int32_t> reaches;
    std::vector<double> asked, used, change;
    for (const DiscretisationRow& row : rows) {
        ids.append(py::str(row.id));
        reaches.push_back(row.reaches);
        asked.push_back(row.wave_speed_asked);
        used.push_back(row.wave_speed_used);
        change.push_back(row.wave_speed_asked > 0.0 ? 100.0 * (row.wave_speed_used / row.wave_speed_asked - 1.0) : 0.0);
    }
    py::dict out;
    out["pipe_ids"] = ids;
    out["reaches"] = toArray(std::move(reaches));
    out["wave_speed_asked"] = toArray(std::move(asked));
    out["wave_speed_used"] = toArray(std::move(used));
    out["wave_speed_change_pct"] = toArray(std::move(change));
    return out;
}

}  // namespace tavro
