// The per-step series of one run, keyed by node or pipe id in the order the inputs were added,
// what a run is asked to record, and how a caller may watch and stop a run.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

template <class T>
struct Series {
    std::string id;
    std::vector<T> values;
};

// An id-keyed map that keeps insertion order, so results list nodes and pipes as they were added.
template <class T>
using SeriesMap = std::vector<Series<T>>;

template <class T>
const std::vector<T>* findSeries(const SeriesMap<T>& map, std::string_view id) {
    for (const auto& s : map) {
        if (s.id == id) {
            return &s.values;
        }
    }
    return nullptr;
}

// Every series a run can record, by the key it has in the result.
enum class SeriesKey : std::int32_t {
    NodeHead, NodePressure, NodeCavitation, NodeCavityVolume, NodeCavityActive, NodeCavityCollapseFlag,
    NodeCavityCollapseCount, PipeFlow, ValvePosition, ValveVelocity, ValveSetting, PumpSpeed, TurbineSpeed,
    // Device series, recorded only when asked for.
    VesselGasVolume, VesselFlow, StandpipeLevel, AirPocketVolume, AirMass, DeviceHeadUpstream,
    DeviceHeadDownstream, PipeFlowStart, PipeFlowEnd,
};
inline constexpr std::size_t SERIES_KEYS = 22;
inline constexpr std::size_t DEFAULT_SERIES_KEYS = 13;  // the series a run records unless told otherwise
inline constexpr std::array<std::string_view, SERIES_KEYS> SERIES_NAMES = {
    "node_head", "node_pressure", "node_cavitation", "node_cavity_volume", "node_cavity_active",
    "node_cavity_collapse_flag", "node_cavity_collapse_count", "pipe_flow_gpm", "valve_position",
    "valve_velocity", "valve_setting", "pump_speed", "turbine_speed", "vessel_gas_volume", "vessel_flow_gpm",
    "standpipe_level", "air_pocket_volume", "air_mass", "device_head_upstream", "device_head_downstream",
    "pipe_flow_start_gpm", "pipe_flow_end_gpm",
};

// What a run records: every `every`-th step (the first and the last always), of the nodes and
// pipes named (all when none are given), the series named (the default ones when none are given).
struct RecordOptions {
    std::int32_t every = 1;
    bool all_nodes = true;
    std::vector<std::string> nodes;
    bool all_pipes = true;
    std::vector<std::string> pipes;
    bool default_series = true;
    std::vector<std::string> series;
};

// A run calls poll(simulated time, total time) between steps, at most once per `interval_s` of
// wall time, and once after the last step; poll returns false to stop the run.
struct RunMonitor {
    std::function<bool(double, double)> poll;
    double interval_s = 0.1;
};

struct RunResult {
    std::vector<double> time;
    SeriesMap<double> node_head;
    SeriesMap<double> node_pressure;
    SeriesMap<double> pipe_flow_gpm;
    SeriesMap<std::int32_t> node_cavitation;
    SeriesMap<double> node_cavity_volume;
    SeriesMap<std::int32_t> node_cavity_active;
    SeriesMap<std::int32_t> node_cavity_collapse_flag;
    SeriesMap<std::int32_t> node_cavity_collapse_count;
    SeriesMap<double> valve_position;
    SeriesMap<double> valve_velocity;
    SeriesMap<double> valve_setting;
    SeriesMap<double> pump_speed;
    SeriesMap<double> turbine_speed;
    SeriesMap<double> vessel_gas_volume;      // ft^3
    SeriesMap<double> vessel_flow_gpm;        // into the vessel
    SeriesMap<double> standpipe_level;        // ft
    SeriesMap<double> air_pocket_volume;      // ft^3
    SeriesMap<double> air_mass;               // slug
    SeriesMap<double> device_head_upstream;   // ft, at the end of the device's first in-pipe
    SeriesMap<double> device_head_downstream; // ft, at the start of its first out-pipe
    SeriesMap<double> pipe_flow_start_gpm;    // at the pipe's first point
    SeriesMap<double> pipe_flow_end_gpm;      // at its last point
    std::array<bool, SERIES_KEYS> recorded{};  // which series the result holds
};

}  // namespace tavro
