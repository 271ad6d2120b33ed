// The recorder of a run: after every step it checks the whole state for numerical failure and,
// on the steps it records, has one sample per recorded series of the recorded nodes and pipes
// written, staged for a few steps and then moved into the result's series, which hold the whole
// run from the first step.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "grid/state.hpp"
#include "model/network.hpp"
#include "model/run_params.hpp"
#include "solver/parallel.hpp"
#include "solver/run_result.hpp"

namespace tavro {

// One series of every recorded node (or pipe), staged for a few recorded steps: a step writes its
// samples as one row, in id order, where they lie close together, and a full stage goes into the
// series a run of samples per id (a cache line of doubles), so that neither the step nor the
// series' far-apart runs are written a sample at a time.
template <class T>
struct LineStage {
    static constexpr std::size_t ROWS = 8;
    T* first = nullptr;   // the series' samples of its first id (null: not recorded)
    std::size_t ids = 0;
    std::vector<T> rows;  // ROWS rows of one sample per id

    void open(T* series_first, std::size_t n) {
        first = series_first;
        ids = n;
        if (first != nullptr) rows.assign(n * ROWS, T{});
    }
    T* row(std::size_t r) { return first != nullptr ? rows.data() + r * ids : nullptr; }
    // Rows 0 .. count - 1 become samples base .. base + count - 1 of ids of share `part` of `parts`.
    // The series' block starts as zeros, so an id's samples that are all zero bits are left
    // unwritten: a series that stays zero touches no memory.
    // A full stage of doubles fills each id's cache line of the series whole: it is streamed
    // past the caches, which keep the grid the next steps read (the series is not read again
    // during the run), and fenced before the flush returns.
    void flush(std::size_t base, std::size_t count, std::size_t stride, std::size_t part, std::size_t parts) const {
        if (first == nullptr) return;
        bool streamed = false;
        std::size_t i = ids * part / parts;
        const std::size_t end = ids * (part + 1) / parts;
#if defined(__SSE2__)
        // A full stage of doubles, two ids at a time: each of the stage's rows gives both ids'
        // samples in one load, and a pair of rows two lines' pieces.
        if constexpr (std::is_same_v<T, double>) {
            if (count == ROWS) {
                for (; i + 1 < end; i += 2) {
                    T* out = first + i * stride + base;
                    if (reinterpret_cast<std::uintptr_t>(out) % LINE != 0 ||
                        reinterpret_cast<std::uintptr_t>(out + stride) % LINE != 0) {
                        break;
                    }
                    __m128d in[ROWS];
                    __m128i any = _mm_setzero_si128();
                    for (std::size_t r = 0; r < ROWS; ++r) {
                        in[r] = _mm_loadu_pd(rows.data() + r * ids + i);
                        any = _mm_or_si128(any, _mm_castpd_si128(in[r]));
                    }
                    // Per id, whether any of its samples has a bit set (both halves of a lane zero: none).
                    const int zero_halves = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(any, _mm_setzero_si128())));
                    const bool first_id = (zero_halves & 0x3) != 0x3;
                    const bool second_id = (zero_halves & 0xC) != 0xC;
                    for (std::size_t r = 0; r < ROWS; r += 2) {
                        if (first_id) _mm_stream_pd(out + r, _mm_unpacklo_pd(in[r], in[r + 1]));
                        if (second_id) _mm_stream_pd(out + stride + r, _mm_unpackhi_pd(in[r], in[r + 1]));
                    }
                    streamed |= first_id || second_id;
                }
            }
        }
#endif
        while (i < end) {
            const std::size_t group_end = std::min(end, i + GROUP);
#if defined(__SSE2__)
            // A group of ids whose staged samples are all zero bits (most ids of a series that
            // stays zero), passed over with one load per row.
            if (group_end - i == GROUP) {
                __m128i any = _mm_setzero_si128();
                for (std::size_t r = 0; r < count; ++r) {
                    any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows.data() + r * ids + i)));
                }
                if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF) {
                    i = group_end;
                    continue;
                }
            }
#endif
            for (; i < group_end; ++i) {
                const T* in = rows.data() + i;
                Bits any = 0;
                for (std::size_t r = 0; r < count; ++r) any |= std::bit_cast<Bits>(in[r * ids]);
                if (any == 0) continue;
                T* out = first + i * stride + base;
#if defined(__SSE2__)
                if constexpr (std::is_same_v<T, double>) {
                    if (count == ROWS && reinterpret_cast<std::uintptr_t>(out) % LINE == 0) {
                        for (std::size_t r = 0; r < ROWS; r += 2) _mm_stream_pd(out + r, _mm_set_pd(in[(r + 1) * ids], in[r * ids]));
                        streamed = true;
                        continue;
                    }
                }
#endif
                for (std::size_t r = 0; r < count; ++r) out[r] = in[r * ids];
            }
        }
#if defined(__SSE2__)
        if (streamed) _mm_sfence();
#endif
    }

private:
    using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    static constexpr std::size_t GROUP = 16 / sizeof(T);  // ids in 16 bytes of a staged row
    static constexpr std::uintptr_t LINE = 64;
};

// The selection of a run, resolved to indices before the first step.
struct Selection {
    std::int32_t every = 1;
    std::vector<std::size_t> nodes;  // recorded nodes, in input order
    std::vector<std::size_t> pipes;  // recorded pipes, in input order
    std::array<bool, SERIES_KEYS> series{};
    bool has(SeriesKey key) const { return series[static_cast<std::size_t>(key)]; }
};

// Resolves ids and series names, refusing unknown ones with a message that names them.
Selection resolveSelection(const RecordOptions& options, const NetworkInput& net);

// The steps a run of `steps` steps records with every `every`-th step kept, first and last always.
std::size_t recordedSteps(std::int32_t steps, std::int32_t every);

class Recorder {
public:
    // Prepares the result's series for `samples` recorded steps.
    Recorder(const Selection& selection, const NetworkInput& net, const SolverState& st, std::size_t samples,
             RunResult& result);
    // Before a step: tells the node phase where to write the recorded nodes' samples when the
    // step is recorded (in the state's record_rows).
    void prepare(SolverState& st, bool record);
    // Checks the state after a step; with `record`, also records a sample at time t.
    // Where there are threads (`pool`), the writing of the series is shared among them.
    void step(const SolverState& st, const NetworkInput& net, double t, bool record, WorkerPool* pool = nullptr);
    // Moves the staged samples into the series, staging first the pipe samples no pipe phase has
    // staged yet (`g` holds the last step's grid) and turning the staged pipe speeds into flows.
    void flush(const Grid& g, WorkerPool* pool = nullptr);

private:
    void checkNodes(const SolverState& st, bool record);
    void writeDeviceSeries(std::size_t i, const NodeState& node, const SolverState& st);
    bool recordsPipes() const;
    PipeRows pipeRows(std::size_t row);  // staged row `row` of each pipe series
    void pipeFlowsFromSpeeds(std::size_t count, std::size_t from, std::size_t to);
    void listDeviceNodes();

    const Selection& sel_;
    RunResult& result_;
    std::size_t stride_ = 1;  // elements from one id's samples to the next, in every series
    LineStage<double> head_, pressure_, cavity_volume_, valve_position_, valve_velocity_, pipe_flow_, pipe_flow_start_,
        pipe_flow_end_;
    LineStage<std::int32_t> cavitation_, cavity_active_, collapse_flag_, collapse_count_;
    // Series of some kinds only: each recorded node's samples (null where it has no such series);
    // indexed like sel_.nodes.
    std::vector<double*> valve_setting_, pump_speed_, turbine_speed_, vessel_gas_, vessel_flow_, standpipe_level_,
        air_volume_, air_mass_, head_up_, head_down_;
    std::vector<std::size_t> device_nodes_;  // places in sel_.nodes of nodes with series of their kind
    // Each recorded pipe's number of points and its area (ft^2), indexed like sel_.pipes.
    std::vector<double> pipe_points_, pipe_area_;
    std::size_t row_ = 0;     // the sample the next recorded step writes
    std::size_t staged_ = 0;  // rows staged, the samples row_ - staged_ .. row_ - 1
    // The staged row whose pipe samples the next pipe phase (or the flush) stages.
    static constexpr std::size_t NO_ROW = static_cast<std::size_t>(-1);
    std::size_t pending_row_ = NO_ROW;
};

}  // namespace tavro
