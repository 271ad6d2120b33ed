// The phases of one explicit Method-of-Characteristics time step: the pipe phase (interior points
// and friction), the node phase (every node's boundary condition and its bookkeeping after the
// step) and the rotation of the time levels. Each phase works on a share of the pipes or
// nodes, so that several threads can run it together with the same result as one.
#include "step/step.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "model/units.hpp"
#include "step/node_bc.hpp"

namespace tavro {
namespace {

// Below this Reynolds number the flow is laminar and the Vardy-Brown shear decay coefficient
// takes its laminar value.
constexpr double LAMINAR_REYNOLDS = 2000.0;
constexpr double LAMINAR_SHEAR_DECAY = 0.00476;

// Brunone coefficient k of one pipe. The dynamic form is Vardy and Brown's k = sqrt(C*) / 2 with
// C* = 7.41 / Re^(log10(14.3 / Re^0.05)) in turbulent flow, 0.00476 in laminar flow.
double vardyBrownCoefficient(double speed, double diameter_ft) {
    const double re = speed * diameter_ft / WATER_KINEMATIC_VISCOSITY;
    const double c_star =
        re > LAMINAR_REYNOLDS ? 7.41 / std::pow(re, std::log10(14.3 / std::pow(re, 0.05))) : LAMINAR_SHEAR_DECAY;
    return 0.5 * std::sqrt(c_star);
}

[[gnu::noinline]] double formUnsteadyCoefficient(const Grid& g, PipeStep& s, double speed) {
    return s.k_unsteady = vardyBrownCoefficient(speed, g.pipes[s.pipe].diameter_ft);
}

// The dynamic coefficient is taken from the flow the pipe starts with, as Vardy and Brown derive
// it: the shear decay of a transient that departs from a steady flow of that Reynolds number. It
// is formed in the pipe's first step (its coefficient is negative until then) and kept. Taken from the
// present flow instead, it would jump to the laminar value as the flow passes through zero at
// every reversal, damping the late swings several times too hard; and it would differ between
// the pieces of a pipe cut by junctions, whose middle speeds differ, while the whole pipe's one
// coefficient came from its middle point.
[[gnu::always_inline]] inline double unsteadyCoefficient(const Grid& g, PipeStep& s, double k_bru, double mid_velocity) {
    if (k_bru >= 0.0) return k_bru;  // 0: steady friction only; > 0: a fixed coefficient
    if (s.k_unsteady < 0.0) return formUnsteadyCoefficient(g, s, std::fabs(mid_velocity));
    return s.k_unsteady;
}

// A head into its envelope.
[[gnu::always_inline]] inline void foldHead(double h, double& mx, double& mn) {
    mx = h > mx ? h : mx;
    mn = h < mn ? h : mn;
}

// -1, 0 or 1, without a branch.
[[gnu::always_inline]] inline double signOf(double x) { return static_cast<double>(x > 0.0) - static_cast<double>(x < 0.0); }

// The head loss carried along a characteristic: steady friction opposing the flow at its foot,
// plus unsteady friction in Brunone's instantaneous-acceleration form with Vitkovsky's sign term,
// k*B*(dV_t + sign(V)*|dV_x|). Both differences stay on the foot's own sub-grid of the
// characteristic grid (points whose index and time level have the same parity): differences that
// couple the two interleaved sub-grids make the term chatter at a sharp closure. With the foot
// velocity v at (j, n), v_back2 at (j, n-2) and the arrival point's velocity one step back,
// v_arrival at (j +- 1, n-1), all on one sub-grid:
//   dV_t = (v - v_back2) / 2                       the change per step at the foot,
//   dV_x = v_arrival - (v + v_back2) / 2           the change over the one reach, centred at n-1.
// These use only the reach the characteristic crosses, the same at a pipe's ends as inside it,
// so a pipe cut into pieces by junctions loses what the whole pipe loses. (For the C- the
// difference enters with the opposite sign; only its magnitude counts.) Where the foot is a
// vapour cavity, its face leaving along the characteristic has its own velocity, v_face: the
// steady loss and the sign follow it, the differences the section's mean velocity v.
inline double reachLoss(double r, double kb, double v_face, double v, double v_back2, double v_arrival) {
    const double dv_t = 0.5 * (v - v_back2);
    const double dv_x = std::fabs(v_arrival - 0.5 * (v + v_back2));
    return r * v_face * std::fabs(v_face) + kb * (dv_t + signOf(v_face) * dv_x);
}

// Four or eight doubles in vector registers, and the operations the interior update needs on
// them, lane by lane as on one double. Four lanes fill one AVX2 register (two SSE2 ones on older
// processors); eight fill one 512-bit register and are used only where the processor has them.
// The same operations on one double serve pipes with too few points for four lanes. (They are
// inlined in one library, so the warning that passing such vectors changes the calling
// convention without AVX does not apply.)
#pragma GCC diagnostic ignored "-Wpsabi"
using Lanes = double __attribute__((vector_size(4 * sizeof(double))));
using LaneMask = std::int64_t __attribute__((vector_size(4 * sizeof(std::int64_t))));
using Lanes8 = double __attribute__((vector_size(8 * sizeof(double))));
using LaneMask8 = std::int64_t __attribute__((vector_size(8 * sizeof(std::int64_t))));

template <class V> struct MaskOf;
template <> struct MaskOf<double> { using type = bool; };
template <> struct MaskOf<Lanes> { using type = LaneMask; };
template <> struct MaskOf<Lanes8> { using type = LaneMask8; };
template <class V> constexpr std::size_t LANES = sizeof(V) / sizeof(double);

template <class V>
[[gnu::always_inline]] inline V load(const double* p) {
    V x;
    std::memcpy(&x, p, sizeof x);
    return x;
}
template <class V>
[[gnu::always_inline]] inline void store(double* p, V x) { std::memcpy(p, &x, sizeof x); }
template <class V>
[[gnu::always_inline]] inline V broadcast(double x) {
    if constexpr (LANES<V> == 1) {
        return x;
    } else {
        V v;
        for (std::size_t i = 0; i < LANES<V>; ++i) v[i] = x;
        return v;
    }
}
template <class V>
[[gnu::always_inline]] inline V magnitude(V x) {  // |x|, bit for bit as std::fabs
    typename MaskOf<V>::type bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits &= INT64_MAX;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}
[[gnu::always_inline]] inline double magnitude(double x) { return std::fabs(x); }
// sign(x) * d for a d that is not negative, given |x|: d with x's sign, or +0 where x is zero
// or not a number. For a finite d these are the product's bits, with one comparison in place of
// two comparisons, a subtraction and a product. (Where d is infinite or not a number, the
// product would be not a number where x is zero; any such d comes from a speed that is not
// finite, which already makes this point's other characteristic and its new values not finite.)
template <class V>
[[gnu::always_inline]] inline V signTimes(V x, V magnitude_x, V d) {
    using M = typename MaskOf<V>::type;
    M xb;
    M db;
    std::memcpy(&xb, &x, sizeof xb);
    std::memcpy(&db, &d, sizeof db);
    db = (db ^ (xb & INT64_MIN)) & (magnitude_x > broadcast<V>(0.0));  // false for NaN
    std::memcpy(&d, &db, sizeof d);
    return d;
}
[[gnu::always_inline]] inline double signTimes(double x, double /*magnitude_x*/, double d) { return signOf(x) * d; }

// Lanes of a mask where all of a wider mask's lanes in that place are set.
[[gnu::always_inline]] inline LaneMask narrow(LaneMask8 m) {
    return __builtin_shufflevector(m, m, 0, 1, 2, 3) & __builtin_shufflevector(m, m, 4, 5, 6, 7);
}
[[gnu::always_inline]] inline LaneMask narrow(LaneMask m) { return m; }
[[gnu::always_inline]] inline LaneMask narrow(bool inside) { return LaneMask{inside ? -1 : 0, -1, -1, -1}; }

// One point's update, on one double or on four lanes alike. Interior point i takes the C+ from
// i-1 (head ha, velocity va, velocity two steps back a2) and the C- from i+1 (hb, vb, b2); p1 is
// point i's own velocity one step back, where both characteristics' spatial differences end
// (see reachLoss, whose operations these are).
template <bool UNSTEADY, class T>
[[gnu::always_inline]] inline void pointUpdate(T ha, T va, T a2, T hb, T vb, T b2, T p1, T b, T r, T kb, T half, T inv_2b, T& head, T& velocity) {
    T cp;
    T cm;
    if constexpr (UNSTEADY) {
        const T ma = magnitude(va);
        const T mb = magnitude(vb);
        const T dxa = magnitude(p1 - half * (va + a2));
        const T dxb = magnitude(p1 - half * (vb + b2));
        cp = ha + b * va - (r * va * ma + kb * (half * (va - a2) + signTimes(va, ma, dxa)));
        cm = hb - b * vb + (r * vb * mb + kb * (half * (vb - b2) + signTimes(vb, mb, dxb)));
    } else {
        cp = ha + b * va - r * va * magnitude(va);
        cm = hb - b * vb + r * vb * magnitude(vb);
    }
    head = (cp + cm) * half;
    velocity = (cp - cm) * inv_2b;
}

// The interior points of a pipe with at least as many as V has lanes, V at a time (V a double: one
// at a time); the last group overlaps the ones before where the count is not a multiple of the
// lanes: a point formed twice gets the same bits twice, and folding a head in again changes
// nothing.
template <class V, bool UNSTEADY, PointFold FOLD, bool TRACK>
[[gnu::always_inline]] inline void vectorPoints(LaneMask& below, double& lowest, std::size_t n, const double* __restrict h,
                                                const double* __restrict vel, const double* __restrict v1, const double* __restrict v2,
                                                double* __restrict nh, double* __restrict nv, double* __restrict mx,
                                                double* __restrict mn, double b, double r, double kb, double inv_2b,
                                                double limit) {
    constexpr std::size_t W = LANES<V>;
    const V lim = broadcast<V>(limit);
    const V bv = broadcast<V>(b);
    const V rv = broadcast<V>(r);
    const V kbv = broadcast<V>(kb);
    const V half = broadcast<V>(0.5);
    const V inv = broadcast<V>(inv_2b);
    typename MaskOf<V>::type inside = broadcast<V>(0.0) == broadcast<V>(0.0);
    V low = broadcast<V>(lowest);
    const std::size_t last = n - 1 - W;  // the first of the last W interior points
    for (std::size_t i = 1;; i += W) {
        if constexpr (W > 1) {
            if (i > last) i = last;  // the last group overlaps the ones before
        }
        V head;
        V velocity;
        pointUpdate<UNSTEADY>(load<V>(h + i - 1), load<V>(vel + i - 1), load<V>(v2 + i - 1), load<V>(h + i + 1),
                              load<V>(vel + i + 1), load<V>(v2 + i + 1), load<V>(v1 + i), bv, rv, kbv, half, inv, head, velocity);
        store(nh + i, head);
        store(nv + i, velocity);
        inside &= (magnitude(velocity) < lim);  // false for NaN
        if constexpr (TRACK) low = head < low ? head : low;
        if constexpr (FOLD == PointFold::New || FOLD == PointFold::PresentAndNew) {
            V hi = load<V>(mx + i);
            V lo = load<V>(mn + i);
            if constexpr (FOLD == PointFold::PresentAndNew) {
                const V present = load<V>(h + i);
                hi = present > hi ? present : hi;
                lo = present < lo ? present : lo;
            }
            store(mx + i, head > hi ? head : hi);
            store(mn + i, head < lo ? head : lo);
        }
        if (i == last) break;
    }
    below &= narrow(inside);
    if constexpr (TRACK) {
        for (std::size_t k = 0; k < W; ++k) {
            if constexpr (W == 1) {
                lowest = low;
            } else {
                lowest = low[k] < lowest ? low[k] : lowest;
            }
        }
    }
}

// Pipes of at least this many points go eight lanes at a time where the processor has 512-bit
// vectors: twice the points per operation. Shorter pipes stay on four lanes: on networks of such
// pipes the wider registers measured no faster.
constexpr std::size_t WIDE_POINTS = 24;
bool processorHasWideLanes() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
}
const bool WIDE_LANES_AVAILABLE = processorHasWideLanes();
std::atomic<bool> wide_lanes{WIDE_LANES_AVAILABLE};  // tests may switch it between runs

// The interior points of one pipe eight at a time in 512-bit registers (called only where the
// processor has them).
template <bool UNSTEADY, PointFold FOLD, bool TRACK>
[[gnu::target("avx512f")]] [[gnu::noinline]] void widePoints(LaneMask& below, double& lowest, std::size_t n, const double* __restrict h,
                                                             const double* __restrict vel, const double* __restrict v1, const double* __restrict v2,
                                                             double* __restrict nh, double* __restrict nv,
                                                             double* __restrict mx, double* __restrict mn, double b,
                                                             double r, double kb, double inv_2b, double limit) {
    vectorPoints<Lanes8, UNSTEADY, FOLD, TRACK>(below, lowest, n, h, vel, v1, v2, nh, nv, mx, mn, b, r, kb, inv_2b, limit);
}

// New head and velocity of the interior points of one pipe. With FOLD New, each new head also
// goes into the points' envelope while it is in a register; with PresentAndNew the present head
// goes in first, then the new one. Points go eight or four at a time in vector lanes, one by one
// in pipes of fewer than four. Clears lanes of `below` where a new speed is not finite or not
// below `limit` in magnitude. With TRACK, `lowest` takes the lowest new head (the same whatever
// the lanes: a minimum is exact).
template <bool UNSTEADY, PointFold FOLD, bool TRACK>
[[gnu::always_inline]] inline void interiorPoints(LaneMask& below, double& lowest, std::size_t n, const double* __restrict h, const double* __restrict vel,
                           const double* __restrict v1, const double* __restrict v2, double* __restrict nh, double* __restrict nv,
                           double* __restrict mx, double* __restrict mn, double b, double r, double kb,
                           double inv_2b, double limit) {
    if (n < 6) {  // fewer than four interior points: one at a time
        if (n > 2) vectorPoints<double, UNSTEADY, FOLD, TRACK>(below, lowest, n, h, vel, v1, v2, nh, nv, mx, mn, b, r, kb, inv_2b, limit);
    } else if (n >= WIDE_POINTS && wide_lanes.load(std::memory_order_relaxed)) {
        widePoints<UNSTEADY, FOLD, TRACK>(below, lowest, n, h, vel, v1, v2, nh, nv, mx, mn, b, r, kb, inv_2b, limit);
    } else {
        vectorPoints<Lanes, UNSTEADY, FOLD, TRACK>(below, lowest, n, h, vel, v1, v2, nh, nv, mx, mn, b, r, kb, inv_2b, limit);
    }
}

// The interior points with unsteady friction or with steady friction only.
template <PointFold FOLD, bool TRACK = false, class... Args>
[[gnu::always_inline]] inline void interiorPointsOf(bool unsteady, Args&&... args) {
    if (unsteady) interiorPoints<true, FOLD, TRACK>(std::forward<Args>(args)...);
    else interiorPoints<false, FOLD, TRACK>(std::forward<Args>(args)...);
}

// The characteristics a pipe hands to its end nodes: the C+ arriving at its last point leaves
// point n-2, the C- arriving at its first point leaves point 1, with the same losses as inside
// the pipe. split_in and split_out are the face splits of those two points (0 where liquid).
[[gnu::always_inline]] inline void endCharacteristics(PipeEnds& e, std::size_t n, const double* h, const double* vel,
                                                      const double* v1, const double* v2, double b, double r,
                                                      double kb, bool unsteady, double split_in, double split_out) {
    const std::size_t j = n - 2;
    const double face_in = vel[j] + split_in;     // leaving n-2 downstream
    const double face_out = vel[1] - split_out;   // leaving 1 upstream
    const double loss_in = unsteady ? reachLoss(r, kb, face_in, vel[j], v2[j], v1[j + 1]) : r * face_in * std::fabs(face_in);
    const double loss_out = unsteady ? reachLoss(r, kb, face_out, vel[1], v2[1], v1[0]) : r * face_out * std::fabs(face_out);
    e.c_plus = h[j] + b * face_in - loss_in;
    e.c_minus = h[1] - b * face_out + loss_out;
}

// The vapour HGL of a pipe's point i, from the pipe's at its first point and its change per reach.
// (The index goes through a 32-bit integer, whose conversion the vector units have.)
[[gnu::always_inline]] inline double vapourHeadAt(std::size_t i, double hv0, double step) {
    return hv0 + static_cast<double>(static_cast<std::int32_t>(i)) * step;
}

// The interior sections of a pipe with the discrete vapour cavity model at every section (Wylie
// & Streeter ch. 8; Simpson & Bergant 1994; Bergant & Simpson 1999), one at a time. Section i
// takes the C+ leaving the downstream face of i-1 and the C- leaving the upstream face of i+1.
// With C_P = H + B*V_u and C_M = H - B*V_d their liquid head is H_L = (C_P + C_M)/2. A section
// without a cavity whose liquid head stays at or above its vapour HGL H_v is liquid. Otherwise
// the head is held at H_v, each face takes the velocity of its own characteristic at H_v, and the
// cavity grows by what leaves less what arrives, with the weighting psi = 1 (the new flows only,
// Simpson & Bergant's choice, free of the spurious oscillations of psi = 1/2):
//     V = V_old + dt*A*(V_d - V_u) = V_old + dt*(2A/B)*(H_v - H_L).
// When V would fall below zero the cavity closes within the step: the head is the one whose
// faces fill exactly the volume that was left, H = H_L - V_old/(dt*2A/B), between H_v and H_L,
// so no water is lost and the columns meeting raise the spike. Whatever the head H, the mean of
// the two face velocities is the liquid one, (C_P - C_M)/(2B), and the split (V_d - V_u)/2 is
// (H - H_L)/B. Heads go into the envelope as the point loops fold them (mode, see PointFold).
// Returns whether any section still holds a cavity or a split; clears `inside` where a new speed
// is not finite or not below `limit`.
[[gnu::noinline]] bool cavitySections(Grid& g, std::size_t p, double dt, bool unsteady, double b, double r, double kb,
                                      double inv_2b, double limit, PointFold mode, double* mx, double* mn,
                                      bool& inside) {
    const PipeState& ps = g.pipes[p];
    const std::size_t n = static_cast<std::size_t>(ps.num_points);
    const std::size_t off = ps.offset;
    const double* h = g.head.data() + off;
    const double* vel = g.velocity.data() + off;
    const double* v1 = g.velocity_prev.data() + off;
    const double* v2 = g.velocity_back2.data() + off;
    double* nh = g.next_head.data() + off;
    double* nv = g.next_velocity.data() + off;
    double* volume = g.cavity_volume.data() + off;
    double* split = g.face_split.data() + off;
    const double hv0 = g.vapour_head_first[p];
    const double step = g.vapour_head_step[p];
    const double fill_rate = dt * ps.area * 4.0 * inv_2b;  // dt * 2A/B, ft^3 per ft of head
    double largest = g.cavity_largest[p];
    std::int32_t collapses = 0;
    bool open = false;
    bool speeds_in = true;
    double split_before = split[0];  // the present split of the section before i
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const double face_a = vel[i - 1] + split_before;  // leaving i-1 downstream
        const double face_b = vel[i + 1] - split[i + 1];  // leaving i+1 upstream
        const double loss_a = unsteady ? reachLoss(r, kb, face_a, vel[i - 1], v2[i - 1], v1[i]) : r * face_a * std::fabs(face_a);
        const double loss_b = unsteady ? reachLoss(r, kb, face_b, vel[i + 1], v2[i + 1], v1[i]) : r * face_b * std::fabs(face_b);
        const double cp = h[i - 1] + b * face_a - loss_a;
        const double cm = h[i + 1] - b * face_b + loss_b;
        const double liquid = (cp + cm) * 0.5;
        const double v = (cp - cm) * inv_2b;
        const double hv = vapourHeadAt(i, hv0, step);
        const double old_volume = volume[i];
        split_before = split[i];
        double head = liquid;
        double new_volume = 0.0;
        if (old_volume > 0.0 || liquid < hv) {
            const double grown = old_volume + fill_rate * (hv - liquid);
            if (grown > 0.0) {
                head = hv;
                new_volume = grown;
            } else {
                head = std::max(liquid - old_volume / fill_rate, hv);
                if (old_volume > 0.0) ++collapses;
            }
        }
        const double new_split = (head - liquid) * 2.0 * inv_2b;
        if (mode == PointFold::PresentAndNew) foldHead(h[i], mx[i], mn[i]);
        if (mode == PointFold::PresentAndNew || mode == PointFold::New) foldHead(head, mx[i], mn[i]);
        nh[i] = head;
        nv[i] = v;
        volume[i] = new_volume;
        split[i] = new_split;
        open = open || new_volume > 0.0 || new_split != 0.0;
        largest = std::max(largest, new_volume);
        speeds_in = speeds_in && std::fabs(v) < limit && std::fabs(new_split) < limit;  // false for NaN
    }
    g.cavity_largest[p] = largest;
    g.cavity_collapses[p] += collapses;
    inside = inside && speeds_in;
    return open;
}

// A pipe whose sections were all liquid at the start of the step, some of whose new heads from
// the vector loop lie below vapour: cavities open there. With no cavity and no split before, the
// characteristics are the ones the loop used, so its results stand everywhere else; at a point
// below its vapour HGL the head is held at it, the mean velocity stays, and the cavity takes what
// the faces pass, the update of cavitySections from an empty section. Where the step folds new
// heads the envelope took the liquid one there; every head folded at the point before is at or
// above vapour, so its lowest is now the vapour HGL. Returns whether a cavity opened.
[[gnu::noinline]] bool openCavities(Grid& g, std::size_t p, double dt, double inv_2b, PointFold mode, double* mx,
                                    double* mn) {
    const PipeState& ps = g.pipes[p];
    const std::size_t n = static_cast<std::size_t>(ps.num_points);
    double* nh = g.next_head.data() + ps.offset;
    double* volume = g.cavity_volume.data() + ps.offset;
    double* split = g.face_split.data() + ps.offset;
    const double hv0 = g.vapour_head_first[p];
    const double step = g.vapour_head_step[p];
    const double fill_rate = dt * ps.area * 4.0 * inv_2b;
    const bool folded = mode == PointFold::PresentAndNew || mode == PointFold::New;
    double largest = g.cavity_largest[p];
    bool open = false;
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const double hv = vapourHeadAt(i, hv0, step);
        const double liquid = nh[i];
        if (!(liquid < hv)) continue;
        const double grown = 0.0 + fill_rate * (hv - liquid);
        volume[i] = grown > 0.0 ? grown : 0.0;
        split[i] = (hv - liquid) * 2.0 * inv_2b;
        nh[i] = hv;
        largest = std::max(largest, volume[i]);
        open = true;
        if (folded) {
            mn[i] = hv;
            mx[i] = std::max(mx[i], hv);
        }
    }
    g.cavity_largest[p] = largest;
    return open;
}

}  // namespace

void initPipeCavities(SolverState& st, const RunParams& params) {
    Grid& g = st.grid;
    for (std::vector<double>* v : {&g.cavity_volume, &g.face_split, &g.vapour_head_first, &g.vapour_head_step,
                                   &g.cavity_largest}) {
        v->clear();
    }
    g.cavities_open.clear();
    g.cavity_collapses.clear();
    if (params.cavitation_model != CavitationModel::DVCM) return;
    const std::size_t pipes = g.pipes.size();
    g.cavity_volume.assign(g.points(), 0.0);
    g.face_split.assign(g.points(), 0.0);
    g.cavities_open.assign(pipes, 0);
    g.cavity_largest.assign(pipes, 0.0);
    g.cavity_collapses.assign(pipes, 0);
    // The elevation at each pipe end is its node's (0 where a grid was built without its nodes).
    std::vector<double> z_first(pipes, 0.0);
    std::vector<double> z_last(pipes, 0.0);
    for (const NodeState& node : st.nodes) {
        for (std::int32_t p : node.out_pipes) z_first[static_cast<std::size_t>(p)] = node.input.elevation;
        for (std::int32_t p : node.in_pipes) z_last[static_cast<std::size_t>(p)] = node.input.elevation;
    }
    g.vapour_head_first.resize(pipes);
    g.vapour_head_step.resize(pipes);
    for (std::size_t p = 0; p < pipes; ++p) {
        const double reaches = static_cast<double>(std::max(g.pipes[p].num_points - 1, 1));
        g.vapour_head_first[p] = params.vapor_head + z_first[p];
        g.vapour_head_step[p] = (z_last[p] - z_first[p]) / reaches;
    }
}

bool useWideLanes(bool on) {
    const bool wide = on && WIDE_LANES_AVAILABLE;
    wide_lanes.store(wide, std::memory_order_relaxed);
    return wide;
}

// The point loops vectorise; on processors with AVX2 a clone of this phase with four-wide vectors
// is chosen when the library loads, and long pipes go eight wide where there is AVX-512. The
// arithmetic is the same operations in the same order (no fused multiply-add), so all give the
// same bits.
__attribute__((target_clones("avx2", "default")))
bool stepPipes(Grid& g, const RunParams& params, std::size_t first_pipe, std::size_t end_pipe, Envelopes* fold,
               const RecordRows* pending) {
    const double limit = g.speed_limit;
    LaneMask below = {-1, -1, -1, -1};  // lanes of every new speed so far finite and below the limit
    double* __restrict env_max = fold != nullptr ? fold->point_head_max.data() : nullptr;
    double* __restrict env_min = fold != nullptr ? fold->point_head_min.data() : nullptr;
    const double* __restrict head = g.head.data();
    const double* __restrict velocity = g.velocity.data();
    const double* __restrict prev = g.velocity_prev.data();
    const double* __restrict back2 = g.velocity_back2.data();
    double* __restrict next_head = g.next_head.data();
    double* __restrict next_velocity = g.next_velocity.data();
    double* __restrict end_c = g.end_c.data();
    const auto spare_slot = static_cast<std::uint32_t>(g.end_c.size() - 1);
    const bool cavities = params.cavitation_model == CavitationModel::DVCM && !g.cavity_volume.empty();
    for (std::size_t k = first_pipe; k < end_pipe; ++k) {
        PipeStep& ps = g.steps[k];
        const std::size_t p = ps.pipe;
        const std::size_t n = static_cast<std::size_t>(ps.num_points);
        const double* __restrict h = head + ps.offset;
        const double* __restrict vel = velocity + ps.offset;
        const double* __restrict v1 = prev + ps.offset;
        const double* __restrict v2 = back2 + ps.offset;
        double* __restrict nh = next_head + ps.offset;
        double* __restrict nv = next_velocity + ps.offset;

        // The last recorded step's samples of this pipe, from the speeds about to be read anyway.
        if (pending != nullptr) {
            const std::int32_t slot = pending->pipe_slot[p];
            if (slot >= 0) {
                stagePipeSpeeds(pending->pipes, static_cast<std::size_t>(slot), vel, n);
            }
        }

        const double b = ps.b;
        const double r = ps.r;
        const double kb = unsteadyCoefficient(g, ps, params.k_bru, vel[n / 2]) * b;
        const double inv_2b = ps.inv_2b;

        // Interior point i takes the C+ from i-1 and the C- from i+1, with unsteady friction on
        // each characteristic's own sub-grid (reachLoss). So formed, the term only takes energy
        // out of the pipe.
        double* __restrict mx = env_max != nullptr ? env_max + ps.offset : nullptr;
        double* __restrict mn = env_min != nullptr ? env_min + ps.offset : nullptr;
        // Every head of every step goes into the envelope once (see PointFold).
        const PointFold mode = mx != nullptr ? fold->point_fold : PointFold::None;
        if (mode == PointFold::PresentEndsOnly || mode == PointFold::PresentAndNew) {
            // Ends that touch no node; a node folds its own (AfterStep).
            if (ps.slot_last == spare_slot) foldHead(h[n - 1], mx[n - 1], mn[n - 1]);
            if (ps.slot_first == spare_slot) foldHead(h[0], mx[0], mn[0]);
        }
        const bool unsteady = kb != 0.0;
        PipeEnds e;
        if (cavities) {
            // Under the discrete vapour cavity model a pipe whose sections are all liquid takes
            // the vector loop, which also finds its lowest new head; where that lies below the
            // pipe's vapour HGL, cavities open at those points. A pipe with a section that holds
            // a cavity or a split takes the cavity path.
            const double* split = g.face_split.data() + ps.offset;
            endCharacteristics(e, n, h, vel, v1, v2, b, r, kb, unsteady, split[n - 2], split[1]);
            if (g.cavities_open[p] != 0) {
                bool inside = true;
                const bool open = cavitySections(g, p, params.dt, unsteady, b, r, kb, inv_2b, limit, mode, mx, mn, inside);
                g.cavities_open[p] = open ? 1 : 0;
                if (!inside) below = LaneMask{0, 0, 0, 0};
            } else if (n > 2) {
                double lowest = std::numeric_limits<double>::infinity();
                if (mode == PointFold::New) {
                    interiorPointsOf<PointFold::New, true>(unsteady, below, lowest, n, h, vel, v1, v2, nh, nv, mx, mn, b, r, kb, inv_2b, limit);
                } else if (mode == PointFold::PresentAndNew) {
                    interiorPointsOf<PointFold::PresentAndNew, true>(unsteady, below, lowest, n, h, vel, v1, v2, nh, nv, mx, mn, b, r, kb, inv_2b, limit);
                } else {
                    interiorPointsOf<PointFold::None, true>(unsteady, below, lowest, n, h, vel, v1, v2, nh, nv, mx, mn, b, r, kb, inv_2b, limit);
                }
                // The rounded vapour line rises or falls monotonically: its highest point is an end.
                const double hv0 = g.vapour_head_first[p];
                const double step = g.vapour_head_step[p];
                const double highest = step > 0.0 ? vapourHeadAt(n - 1, hv0, step) : hv0;
                if (lowest < highest && openCavities(g, p, params.dt, inv_2b, mode, mx, mn)) g.cavities_open[p] = 1;
            }
        } else {
            double unused = 0.0;
            if (mode == PointFold::New) {
                interiorPointsOf<PointFold::New>(unsteady, below, unused, n, h, vel, v1, v2, nh, nv, mx, mn, b, r, kb, inv_2b, limit);
            } else if (mode == PointFold::PresentAndNew) {
                interiorPointsOf<PointFold::PresentAndNew>(unsteady, below, unused, n, h, vel, v1, v2, nh, nv, mx, mn, b, r, kb, inv_2b, limit);
            } else {
                interiorPointsOf<PointFold::None>(unsteady, below, unused, n, h, vel, v1, v2, nh, nv, mx, mn, b, r, kb, inv_2b, limit);
            }
            endCharacteristics(e, n, h, vel, v1, v2, b, r, kb, unsteady, 0.0, 0.0);
        }
        end_c[ps.slot_last] = e.c_plus;
        end_c[ps.slot_first] = e.c_minus;
        if (ps.device_ends != 0) {
            g.ends[p].c_plus = e.c_plus;
            g.ends[p].c_minus = e.c_minus;
        }
    }
    return (below[0] & below[1] & below[2] & below[3]) == 0;
}

void solveNode(NodeState& node, StepView& view) {
    node.cavity_collapse_flag = false;
    if (node.hasFaces()) {
        solveFaceDevice(node, view);
    } else {
        solveNodeKind(node, view);
    }
}

void solveNodeKind(NodeState& node, StepView& view) {
    switch (node.kind()) {
        case NodeKind::Tank:
        case NodeKind::PressureBoundary:
            solveFixedHead(node, view);
            break;
        case NodeKind::AirValve:
            solveAirValve(node, view);
            break;
        case NodeKind::CheckValve:
            solveCheckValve(node, view);
            break;
        case NodeKind::PRV:
        case NodeKind::PSV:
        case NodeKind::PBV:
            solvePressureValve(node, view);
            break;
        case NodeKind::Valve:
            solveValve(node, view);
            break;
        case NodeKind::Turbine:
            solveValve(node, view);
            updateTurbineSpeed(node, view);
            break;
        case NodeKind::Pump: {
            const double alpha = node.input.current_speed / 100.0;
            const double q = solvePump(node, view);
            if (!node.input.has_power) {
                runDownPump(node, q, alpha, view.dt);
            }
            break;
        }
        case NodeKind::Standpipe:
            solveStandpipe(node, view);
            break;
        case NodeKind::HydropneumaticTank:
            solveHydropneumaticTank(node, view);
            break;
        default:  // Junction, InflowNode, OutflowNode and unknown codes
            solveJunction(node, view);
            break;
    }
}

void advanceTimeLevels(Grid& g, bool back_levels) {
    g.head.swap(g.next_head);
    // Four velocity levels rotate by storage: the new field becomes current, the current one the
    // previous, the previous one two steps back, and the storage of the one before that takes
    // the next step's new field. Steady friction alone reads neither level back, so two
    // levels take turns, and the step touches less memory.
    if (back_levels) {
        g.velocity_back2.swap(g.velocity_prev);
        g.velocity_prev.swap(g.velocity);
    }
    g.velocity.swap(g.next_velocity);
}

namespace {

// A node's head and pressure into its envelope at time t. The pressure follows the head up and
// down (one elevation, rounded monotonically, and both envelopes start empty), so its extremes
// can move only where the head's do.
void foldNodeEnvelope(Envelopes& env, std::size_t k, double h, double pressure, bool cavitating, double t) {
    if (h > env.node_head_max[k]) {
        env.node_head_max[k] = h;
        env.node_head_max_time[k] = t;
        if (pressure > env.node_pressure_max[k]) {
            env.node_pressure_max[k] = pressure;
            env.node_pressure_max_time[k] = t;
        }
    }
    if (h < env.node_head_min[k]) {
        env.node_head_min[k] = h;
        env.node_head_min_time[k] = t;
        if (pressure < env.node_pressure_min[k]) {
            env.node_pressure_min[k] = pressure;
            env.node_pressure_min_time[k] = t;
        }
    }
    if (cavitating) env.node_cavitated[k] = 1;
}

// Plain junction i's heads since they last went there, into its ends' envelope; its own then
// starts again empty. (The greater value enters only where greater, as in foldHead, so the
// result is the same as folding each head into each end in turn.)
void foldPlainEnvelope(Envelopes& env, const PlainJunction& j, std::size_t i) {
    constexpr double INF = std::numeric_limits<double>::infinity();
    const double mx = env.plain_head_max[i];
    const double mn = env.plain_head_min[i];
    if (!(mx >= mn)) return;  // empty
    for (std::uint32_t e = j.ends_begin; e < j.ends_end; ++e) {
        foldHead(mx, env.end_head_max[e], env.end_head_min[e]);
        foldHead(mn, env.end_head_max[e], env.end_head_min[e]);
    }
    env.plain_head_max[i] = -INF;
    env.plain_head_min[i] = INF;
}

void foldPlainEnvelopes(SolverState& st) {
    Envelopes& env = st.envelopes;
    const std::vector<PlainJunction>& plain = st.topology.plain;
    const std::size_t n = std::min(plain.size(), env.plain_head_max.size());
    for (std::size_t i = 0; i < n; ++i) foldPlainEnvelope(env, plain[i], i);
}

}  // namespace

double vapourHeadAbove(double pv) {
    // Doubles in the order of their values, as integers (the two zeros share 0).
    auto key = [](double x) {
        std::int64_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        return bits >= 0 ? bits : std::numeric_limits<std::int64_t>::min() - bits;
    };
    auto value = [](std::int64_t k) {
        const std::int64_t bits = k >= 0 ? k : std::numeric_limits<std::int64_t>::min() - k;
        double x;
        std::memcpy(&x, &bits, sizeof x);
        return x;
    };
    constexpr double INF = std::numeric_limits<double>::infinity();
    auto below = [pv](double d) { return pv >= d / PSI_TO_FT; };
    if (!below(-INF)) return std::numeric_limits<double>::quiet_NaN();
    if (below(INF)) return INF;
    // below(value(lo)) holds and below(value(hi)) does not: halve the keys between them.
    std::int64_t lo = key(-INF);
    std::int64_t hi = key(INF);
    while (static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo) > 1) {
        const std::uint64_t half = (static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo)) / 2;
        const std::int64_t mid = static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + half);
        (below(value(mid)) ? lo : hi) = mid;
    }
    return value(lo);
}

void foldPointEnvelopes(SolverState& st) {
    foldPlainEnvelopes(st);
    Envelopes& e = st.envelopes;
    // The ends' envelope first: its heads came before the present ones. It starts again empty.
    constexpr double INF = std::numeric_limits<double>::infinity();
    const std::vector<EndRef>& ends = st.topology.ends;
    for (std::size_t i = 0; i < ends.size() && i < e.end_head_max.size(); ++i) {
        double& mx = e.point_head_max[ends[i].point];
        double& mn = e.point_head_min[ends[i].point];
        mx = e.end_head_max[i] > mx ? e.end_head_max[i] : mx;
        mn = e.end_head_min[i] < mn ? e.end_head_min[i] : mn;
        e.end_head_max[i] = -INF;
        e.end_head_min[i] = INF;
    }
    const double* __restrict h = st.grid.head.data();
    double* __restrict mx = e.point_head_max.data();
    double* __restrict mn = e.point_head_min.data();
    for (std::size_t i = 0, n = st.grid.head.size(); i < n; ++i) foldHead(h[i], mx[i], mn[i]);
    e.points_pending = false;
}

namespace {

// A recorded node's samples of this step, in its slot of each staged row.
void writeSamples(const RecordRows& rows, std::size_t i, const StateSamples& state, double h, double pressure,
                  bool cavitating) {
    if (rows.head != nullptr) rows.head[i] = h;
    if (rows.pressure != nullptr) rows.pressure[i] = pressure;
    if (rows.cavitation != nullptr) rows.cavitation[i] = cavitating ? 1 : 0;
    if (rows.cavity_volume != nullptr) rows.cavity_volume[i] = state.cavity_volume;
    if (rows.cavity_active != nullptr) rows.cavity_active[i] = state.cavity_active ? 1 : 0;
    if (rows.collapse_flag != nullptr) rows.collapse_flag[i] = state.collapse_flag ? 1 : 0;
    if (rows.collapse_count != nullptr) rows.collapse_count[i] = state.collapse_count;
    if (rows.valve_position != nullptr) rows.valve_position[i] = state.valve_position;
    if (rows.valve_velocity != nullptr) rows.valve_velocity[i] = state.valve_velocity;
}

}  // namespace

unsigned AfterStep::node(std::size_t k) const {
    NodeState& node = st.nodes[k];
    // The head of the new time level, kept for the recorder of this step, and its extremes.
    const std::size_t point = st.topology.record_point[k];
    const std::int32_t fixed = st.topology.head_of[k];
    const double h = point != NodeTopology::NO_POINT ? heads[point]
                     : fixed >= 0                    ? st.nodes[static_cast<std::size_t>(fixed)].input.head
                                                     : ownHead(node);
    st.recorded_heads[k] = h;
    const double pressure = (h - node.input.elevation) / PSI_TO_FT;
    const bool cavitating = pv >= pressure;
    if (params.keep_envelopes) {
        foldNodeEnvelope(st.envelopes, k, h, pressure, cavitating, t);
        // The new heads at the node's pipe ends, while they are at hand.
        Envelopes& env = st.envelopes;
        for (std::uint32_t e = node.ends_begin; e < node.ends_end; ++e) {
            foldHead(heads[st.topology.ends[e].point], env.end_head_max[e], env.end_head_min[e]);
        }
    }
    if (dvcm && st.topology.dvcm_managed[k] != 0) {
        node.cavity_volume = std::max(0.0, node.cavity_volume);
    } else if (node.cavity_active && !cavitating) {
        node.cavity_collapse_flag = true;
        ++node.cavity_collapse_count;
        node.cavity_active = false;
        node.cavity_state = static_cast<std::int32_t>(CavityState::None);
        node.cavity_volume = 0.0;
    } else {
        node.cavity_collapse_flag = false;
        if (cavitating) {
            node.cavity_active = true;
            node.cavity_state = static_cast<std::int32_t>(CavityState::Present);
            node.cavity_volume = std::max(0.0, node.cavity_volume);
        } else {
            node.cavity_active = false;
            node.cavity_state = static_cast<std::int32_t>(CavityState::None);
            node.cavity_volume = 0.0;
        }
    }
    const RecordRows& rows = st.record_rows;
    if (rows.on) {
        const std::int32_t slot = rows.slot[k];
        if (slot >= 0) writeSamples(rows, static_cast<std::size_t>(slot), StateSamples::of(node), h, pressure, cavitating);
    }
    return nodeStateFails(node, h, pressure) ? NODE_FAILS : 0u;
}

namespace {

// A junction whose every step is the plain balance of its pipes, its demand and its emitter: no
// device it belongs to.
bool plainJunction(const NodeState& node) {
    const NodeKind kind = node.kind();
    const bool junction = kind == NodeKind::Junction || kind == NodeKind::InflowNode || kind == NodeKind::OutflowNode;
    return junction && !node.hasFaces() && node.group < 0;
}

// Whether a junction's cavity and valve fields leave nothing for the full bookkeeping to change:
// no cavity, no collapse flagged, a valve position and velocity that pass the checks.
bool quietJunction(const NodeState& node) {
    return !node.cavity_active && !node.cavity_collapse_flag &&
           node.cavity_state == static_cast<std::int32_t>(CavityState::None) && node.cavity_volume == 0.0 &&
           !std::signbit(node.cavity_volume) && node.valve_position >= VALVE_POSITION_LOW &&
           node.valve_position <= VALVE_POSITION_HIGH && std::isfinite(node.valve_velocity);
}

// The plain junctions from..to - 1 of the topology's list. A quiet junction (quietJunction) whose
// pipes balance at a head above its vapour HGL needs only that head at its pipe ends and its
// bookkeeping after the step: both done here from the packed record, with the same operations in
// the same order as solveJunction and AfterStep::node, so that the results are the same bits. Any
// other junction, or one whose head comes out at or below vapour, is handed to those two.
unsigned stepPlainJunctions(SolverState& st, StepView& view, const AfterStep& after, std::size_t from,
                            std::size_t to) {
    NodeTopology& t = st.topology;
    double* __restrict recorded = st.recorded_heads.data();
    Envelopes& env = st.envelopes;
    const bool keep = after.params.keep_envelopes;
    const RecordRows& rows = st.record_rows;
    // The node is at or below its vapour pressure, after.pv >= (h - z) / PSI_TO_FT, exactly when
    // h - z is at most this; the pressure itself is formed only where something keeps it.
    // (Found once per thread for as long as the vapour pressure stays.)
    thread_local double pv_seen = std::numeric_limits<double>::quiet_NaN();
    thread_local double above_seen = std::numeric_limits<double>::quiet_NaN();
    if (!(after.pv == pv_seen)) {
        above_seen = vapourHeadAbove(after.pv);
        pv_seen = after.pv;
    }
    const double vapour_above = above_seen;
    unsigned findings = 0;
    for (std::size_t i = from; i < to; ++i) {
        PlainJunction& j = t.plain[i];
        const std::size_t k = j.node;
        double w_sum = 0.0;
        double s_sum = 0.0;
        view.admittance(j.ends_begin, j.ends_end, w_sum, s_sum);
        const double q_ext = j.sign * j.demand * GPM_TO_CFS;
        double h = (s_sum - q_ext) / w_sum;
        if (j.emitter > 0.0 && h > j.elevation) h = emitterHead(j.emitter, w_sum, s_sum, q_ext, j.elevation);
        const double above = h - j.elevation;
        if (j.quiet == 0 || !(w_sum > MIN_ADMITTANCE) || !(h >= view.vapor_head + j.elevation) || above <= vapour_above) {
            NodeState& node = st.nodes[k];
            solveNode(node, view);
            findings |= after.node(k);
            j.quiet = quietJunction(node) ? 1u : 0u;
            t.plain_samples[i] = StateSamples::of(node);
            continue;
        }
        view.writeEnds(j.ends_begin, j.ends_end, h);
        recorded[k] = h;
        if (keep) {
            if (h > env.node_head_max[k] || h < env.node_head_min[k]) {
                foldNodeEnvelope(env, k, h, above / PSI_TO_FT, false, after.t);
            }
            foldHead(h, env.plain_head_max[i], env.plain_head_min[i]);
        }
        if (rows.on) {
            const std::int32_t slot = rows.slot[k];
            if (slot >= 0) writeSamples(rows, static_cast<std::size_t>(slot), t.plain_samples[i], h, above / PSI_TO_FT, false);
        }
        // The pressure is finite exactly where h - z is: the quotient by 2.31 neither overflows
        // nor turns a finite value into anything else.
        if (!(std::isfinite(h) && std::isfinite(above))) findings |= NODE_FAILS;
    }
    return findings;
}

}  // namespace

void sortPlainJunctions(SolverState& st) {
    // What the junctions' own loop kept goes to their ends before the list changes.
    foldPlainEnvelopes(st);
    NodeTopology& t = st.topology;
    std::vector<std::int32_t> all = t.junctions;
    for (const PlainJunction& j : t.plain) all.push_back(static_cast<std::int32_t>(j.node));
    std::sort(all.begin(), all.end());
    t.junctions.clear();
    t.plain.clear();
    t.plain_samples.clear();
    t.plain_slot.assign(st.nodes.size(), -1);
    for (std::int32_t k : all) {
        const NodeState& node = st.nodes[static_cast<std::size_t>(k)];
        if (!plainJunction(node)) {
            t.junctions.push_back(k);
            continue;
        }
        PlainJunction j;
        j.node = static_cast<std::uint32_t>(k);
        j.ends_begin = node.ends_begin;
        j.ends_end = node.ends_end;
        j.quiet = quietJunction(node) ? 1u : 0u;
        j.sign = node.kind() == NodeKind::InflowNode ? -1.0 : 1.0;
        j.demand = node.input.demand;
        j.elevation = node.input.elevation;
        j.emitter = node.input.emitter_coefficient;
        t.plain.push_back(j);
        t.plain_samples.push_back(StateSamples::of(node));
    }
    for (std::size_t i = 0; i < t.plain.size(); ++i) t.plain_slot[t.plain[i].node] = static_cast<std::int32_t>(i);
    // A pipe between two plain junctions leaves its end characteristics in Grid::end_c alone,
    // where those junctions read them; any other keeps them in Grid::ends too.
    Grid& g = st.grid;
    std::vector<std::uint8_t> plain_ends(g.pipes.size(), 0);
    for (const PlainJunction& j : t.plain) {
        const NodeState& node = st.nodes[j.node];
        for (std::int32_t p : node.in_pipes) ++plain_ends[static_cast<std::size_t>(p)];
        for (std::int32_t p : node.out_pipes) ++plain_ends[static_cast<std::size_t>(p)];
    }
    for (PipeStep& s : g.steps) s.device_ends = plain_ends[s.pipe] < 2 ? 1u : 0u;
    constexpr double INF = std::numeric_limits<double>::infinity();
    st.envelopes.plain_head_max.assign(t.plain.size(), -INF);
    st.envelopes.plain_head_min.assign(t.plain.size(), INF);
}

unsigned stepNodes(SolverState& st, const RunParams& params, std::size_t part, std::size_t parts) {
    StepView view{st.grid, st.topology.ends, params.dt, params.vapor_head, params.cavitation_model, st.grid.speed_limit};
    view.nodes = &st.nodes;
    view.groups = &st.topology.groups;
    const NodeTopology& t = st.topology;
    const AfterStep after(st, params, st.grid.next_head.data());
    unsigned findings = 0;
    const std::size_t plain = t.plain.size();
    findings |= stepPlainJunctions(st, view, after, plain * part / parts, plain * (part + 1) / parts);
    // Each node writes only its own pipe ends and its own state, so the lists can be shared out.
    // A node's bookkeeping after the step follows its boundary condition while its state is at
    // hand: it reads only the ends that condition wrote.
    for (const std::vector<std::int32_t>* list : {&t.fixed_heads, &t.junctions, &t.devices}) {
        const std::size_t size = list->size();
        for (std::size_t i = size * part / parts, end = size * (part + 1) / parts; i < end; ++i) {
            const auto k = static_cast<std::size_t>((*list)[i]);
            NodeState& node = st.nodes[k];
            solveNode(node, view);
            findings |= after.node(k);
            // A device joined between nodes has solved its junction faces with itself, and the
            // first device of a group the others and the nodes between them.
            if (node.group >= 0) {
                const DeviceGroup& g = st.topology.groups[static_cast<std::size_t>(node.group)];
                for (std::size_t d = 1; d < g.devices.size(); ++d) findings |= after.node(static_cast<std::size_t>(g.devices[d]));
                for (std::int32_t m : g.middles) findings |= after.node(static_cast<std::size_t>(m));
                if (!g.up_fixed) findings |= after.node(static_cast<std::size_t>(g.up));
                if (!g.down_fixed) findings |= after.node(static_cast<std::size_t>(g.down));
            } else if (node.hasFaces()) {
                if (!node.face_up_fixed) findings |= after.node(static_cast<std::size_t>(node.face_up));
                if (!node.face_down_fixed) findings |= after.node(static_cast<std::size_t>(node.face_down));
            }
        }
    }
    return view.speeds_outside ? findings | SPEED_OUTSIDE : findings;
}

unsigned postStepPipelessNodes(SolverState& st, const RunParams& params) {
    const AfterStep after(st, params, st.grid.head.data());
    unsigned findings = 0;
    for (std::int32_t k : st.topology.pipeless) findings |= after.node(static_cast<std::size_t>(k));
    return findings;
}

}  // namespace tavro
