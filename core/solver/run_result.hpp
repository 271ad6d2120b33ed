// The per-step series of one run, keyed by node or pipe id in the order the inputs were added,
// what a run is asked to record, and how a caller may watch and stop a run.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

// Memory for recorded samples, all zeros to start with: aligned to a page, and large blocks to a
// huge page, which the system is asked to back with huge pages so that a step's writes, one per
// recorded id and far apart, do not each miss the TLB. A `sparse` block, of a series expected to
// stay zero mostly, keeps small pages, so that its untouched pages take no memory. Freed with
// freeSamples.
void* allocateSamples(std::size_t bytes, bool sparse = false);
void freeSamples(void* block) noexcept;

// The samples of one series of every id it holds, in one block: each id's samples in a run of
// their own (`stride` elements from one id's to the next), so that each id's series is contiguous
// and the block is the column-major array of rows of time and columns of ids. Every run starts on
// a cache line, so that no two ids share one.
template <class T>
class SampleBlock {
public:
    // Elements per cache line of the widest sample type, the granule of a run's length.
    static constexpr std::size_t GRANULE = 16;

    SampleBlock() = default;
    SampleBlock(std::size_t ids, std::size_t samples, bool sparse = false) : stride_(strideFor(samples)) {
        if (ids * stride_ > 0) data_.reset(static_cast<T*>(allocateSamples(ids * stride_ * sizeof(T), sparse)));
    }
    // Elements from one id's samples to the next for `samples` samples per id.
    static std::size_t strideFor(std::size_t samples) { return (samples + GRANULE - 1) / GRANULE * GRANULE; }
    T* column(std::size_t id) const { return data_.get() + id * stride_; }
    std::size_t stride() const { return stride_; }
    // Hands the block to the caller, who frees it with freeSamples.
    T* release() { return data_.release(); }

private:
    struct Free {
        void operator()(T* p) const noexcept { freeSamples(p); }
    };
    std::unique_ptr<T, Free> data_;
    std::size_t stride_ = 0;
};

// One id's samples, in place in its series' block.
template <class T>
struct SeriesValues {
    T* first = nullptr;
    std::size_t count = 0;

    T* data() const { return first; }
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    T* begin() const { return first; }
    T* end() const { return first + count; }
    T& operator[](std::size_t i) const { return first[i]; }
    friend bool operator==(const SeriesValues& a, const SeriesValues& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
};

template <class T>
struct Series {
    std::string id;
    SeriesValues<T> values;
};

// An id-keyed map that keeps insertion order, so results list nodes and pipes as they were added;
// its series lie in one block.
template <class T>
struct SeriesMap {
    std::vector<Series<T>> entries;
    SampleBlock<T> block;

    // Holds `ids` series of `samples` samples each, named by idOf(0 .. ids - 1).
    template <class IdOf>
    void open(std::size_t ids, std::size_t samples, IdOf idOf, bool sparse = false) {
        block = SampleBlock<T>(ids, samples, sparse);
        entries.clear();
        entries.reserve(ids);
        for (std::size_t i = 0; i < ids; ++i) entries.push_back(Series<T>{idOf(i), {block.column(i), samples}});
    }
    auto begin() const { return entries.begin(); }
    auto end() const { return entries.end(); }
    auto begin() { return entries.begin(); }
    auto end() { return entries.end(); }
    std::size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }
    const Series<T>& operator[](std::size_t k) const { return entries[k]; }
};

template <class T>
const SeriesValues<T>* findSeries(const SeriesMap<T>& map, std::string_view id) {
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
