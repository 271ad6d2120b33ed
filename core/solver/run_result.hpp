// The per-step series of one run, keyed by node or pipe id in the order the inputs were added.
#pragma once

#include <cstdint>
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
};

}  // namespace tavro
