// The _tavro_moc extension module: records, enumerations, constants and the solver.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>
#include <stdexcept>
#include <string>

#include "grid/time_step.hpp"
#include "model/errors.hpp"
#include "model/rule_terms.hpp"
#include "model/units.hpp"
#include "model/valve_curves.hpp"
#include "result_dict.hpp"
#include "solver/moc_solver.hpp"
#include "step/step.hpp"

namespace py = pybind11;
using namespace tavro;

namespace {

// Puts the solver core within reach of Python: on import it registers the input records, the
// enumerations, the solver class, two warning categories, some helper functions and the core's
// constants. A script fills node and pipe records, hands them to a MOCSolver and calls run(). That
// call checks its arguments, warns about altered wave speeds, steps with the interpreter lock
// released, builds a dict from the result and last inspects the grid for large vapour cavities.
// Core exceptions reach Python through a translator, which shares setError() with raise(). The
// warning categories are empty handles until module initialisation fills them, so the warning
// helpers depend on that having finished.
constexpr const char* MODULE_DOC = R"doc(
        tavro_moc – High-performance 1-D Method of Characteristics transient
        hydraulic solver.
        The numerical core is compiled C++20, exposed to Python through pybind11.

        Units on all API boundaries:
            Lengths / heads  : ft
            Pressures        : psi
            Flows            : GPM
            Wave speed       : ft/s
            Time             : s
)doc";

// The entries under Parameters are attributes, not constructor arguments: the class is bound with
// an argument-free constructor, and a script sets the fields one by one afterwards. The names here
// have to match the strings given to def_readwrite and def_property for NodeInput further down,
// since nothing checks the text against them. Many fields serve several kinds of node with
// different meanings, so a change to one field's use usually touches more than one sentence.
constexpr const char* NODE_DOC = R"doc(
        Describes one node (junction, reservoir, valve, pump, surge tank, etc.).

        Parameters
        ----------
        id : str
            Node id; the key by which pipes, rules, setters, getters and results refer to the node.
        type : str
            One of: "Junction", "Tank", "PressureBoundary", "AirValve", "CheckValve",
            "Valve", "Turbine", "Pump", "Standpipe" (open surge tank),
            "HydropneumaticTank" (closed pressurized vessel), "InflowNode", "OutflowNode".
        elevation : float  [ft]
            Ground/centre-line elevation; gauge pressure is taken relative to it.
        head : float  [ft]
            Tank, PressureBoundary: the held HGL. Standpipe: initial water-surface elevation.
            HydropneumaticTank: steady-state pipeline head at the connection point, used for
            the initial gas constant. Other kinds: initial head.
        level : float  [%]
            Tank fill level 0-100, kept for compatibility; when both are present head is the
            authoritative tank HGL.
        max_level : float  [ft]
            Tank depth at 100 % full; used with level for display and by "level" control rules.
        demand : float  [GPM]
            Node demand (Junction, InflowNode, OutflowNode).
        current_speed : float  [% of rated]
            Pump, Turbine: present speed (0 = stopped, 100 = rated).
        has_power : bool
            Pump: motor has electrical power; Turbine: generator connected to the grid.
        inertia_wr2 : float  [lb*ft^2]
            Pump, Turbine: rotating inertia WR^2.
        speed_rpm : float  [rpm]
            Pump, Turbine: rated speed.
        efficiency : float  [fraction]
            Pump, Turbine: efficiency at the design point.
        ramp_time : float  [s]
            Pump: time for a full 0-100 % speed change; 0 or less = immediate.
        current_setting : float  [% open]
            Valve, Turbine, PRV, PSV, PBV: present opening (0 = closed, 100 = fully open).
        design_head : float  [ft]
            Pump: best-efficiency-point head; Turbine: design net head; Valve: together with
            design_flow > 0 selects the design-point opening law.
        design_flow : float  [GPM]
            Pump: best-efficiency-point flow; Turbine: design flow; Valve: see design_head.
        diameter : float  [in]
            Valve, Turbine: orifice diameter. HydropneumaticTank: connection orifice diameter.
            AirValve: large-orifice air-admission diameter.
        air_release_head : float  [ft]
            AirValve: gauge head offset applied to the vent reference; 0 means the vent
            references atmosphere at the node elevation.
        air_release_diameter : float  [in]
            AirValve: small-orifice air-release diameter used during repressurisation.
        design_velocity : float  [ft/s]
            Turbine, and a Valve on the design-point law: velocity at the design point; when 0
            it is computed from design_flow and diameter.
        tank_area : float  [ft^2]
            Standpipe: cross-sectional area.
        gas_volume : float  [ft^3]
            HydropneumaticTank: initial trapped gas volume. AirValve: initial trapped air-pocket
            volume inside the valve body.
        tank_volume : float  [ft^3]
            HydropneumaticTank: total vessel volume (gas + water). AirValve: maximum local
            air-pocket chamber volume.
        polytropic_n : float
            HydropneumaticTank: polytropic exponent (1.0 isothermal, 1.4 adiabatic).
        loss_coeff_in : float
            HydropneumaticTank: discharge coefficient C_d of the orifice for inflow (water
            entering, gas compressing). AirValve: large-orifice admission discharge coefficient.
        loss_coeff_out : float
            HydropneumaticTank: discharge coefficient C_d for outflow (water leaving, gas
            expanding). AirValve: small-orifice release discharge coefficient.
        closure_time : float  [s]
            CheckValve: time constant of the disc's response.
        reverse_velocity_a : float  [ft/s at 1 ft/s^2]
            CheckValve: dynamic characteristic V_R = A * (dV/dt)^B of a valve that slams: the
            disc stays open as the flow runs down and reverses, and shuts at once when the
            reverse velocity through the valve (flow over the area of its diameter) reaches V_R,
            dV/dt being the deceleration (ft/s^2) with which the flow passed through zero. Fit A
            and B to the valve maker's curve of reverse velocity against deceleration. 0 (the
            default): no dynamic characteristic, the disc follows closure_time.
        reverse_velocity_b : float
            CheckValve: the exponent B of the dynamic characteristic.
        flipped : bool
            CheckValve: the valve's forward direction is reversed.
        emitter_coefficient : float  [GPM/psi^0.5]
            Junction, InflowNode, OutflowNode: pressure-dependent discharge Ce*sqrt(p) to the
            atmosphere on top of the demand, p being the node's gauge pressure in psi (none
            while p <= 0). 0 (the default) means none.
        upstream_node : str
            CheckValve, PRV, PSV, PBV, Valve, Turbine, Pump: the node on the device's upstream
            face when the device is joined directly between two nodes rather than between two
            pipes of its own; "" (the default) means the device's own pipes are its faces. A
            face is a Junction, InflowNode or OutflowNode with at least one pipe (its head is
            the device's face head, its demand and emitter still draw) or a Tank or
            PressureBoundary; set both faces or neither. Valves, check valves and pumps may
            share faces and are then solved together: in series through a Junction without
            pipes that draws nothing and is the face of exactly those two, or in parallel
            between the same two nodes; one may also stand between two fixed heads.
        downstream_node : str
            The node on the device's downstream face; see upstream_node.
        valve_characteristic : str
            Valve: how its flow capacity tau (Cv, or effective flow area, over that of the
            wide-open valve) follows its opening. "linear" or "" (the default): tau is the
            opening, s/100. "gate" (circular gate, by its lift), "butterfly" (disc angle over
            its 90-degree travel) and "ball" (rotating bore, shut at 82 of its 90 degrees): the
            valve type's inherent curve from Weisbach's loss coefficients (Idelchik, Handbook of
            Hydraulic Resistance), tau = 1/sqrt(1 + K). "globe": the equal-percentage trim of
            ANSI/ISA-75.11.01, tau = 50^(s/100 - 1), closing linearly to 0 below 10 %.
            "needle": a 25-degree (half-angle) conical needle in a round seat, tau the frustum's
            area pi*x*sin(a)*(D - x*sin(a)*cos(a)) over the seat's, wide open where they are
            equal (Merritt, Hydraulic Control Systems). "curve":
            the points given with MOCSolver.set_valve_curve. The loss factor is then
            K = (1 + loss_coeff_open)/tau^2 - 1 (with design_head and design_flow > 0,
            K = 2g*design_head/(design velocity * tau)^2).
        loss_coeff_open : float
            Valve: loss coefficient K (head loss over the velocity head at the valve's diameter)
            of the wide-open valve; 0 (the default): no loss at 100 % open. Not used on the
            design-point law, whose wide-open loss is design_head.
        pump_characteristic : str
            Pump: the law of its head and shaft torque. "" or "simple" (the default): the
            design-point parabola, in the normal pumping zone only (no reverse flow through the
            pump, no reverse rotation). "curve": complete characteristics over all four
            quadrants of speed and flow, in Suter's form, from the curve registered with
            set_pump_suter_curve(); a tripped pump without a check valve then passes reverse
            flow, turns backwards and settles at its runaway speed as a turbine. The curve
            applies to a pump between two pipes or two faces.
)doc";

// As with nodes, these are attributes set after an argument-free construction. The sign of
// flow_gpm follows the order of from_node and to_node, so swapping the two ends of a pipe also
// means negating its flow: 500 GPM from A to B is the same state as -500 GPM on a pipe written
// from B to A.
constexpr const char* PIPE_DOC = R"doc(
        Describes one pipe segment.

        Parameters
        ----------
        id : str
            Pipe id; key of the pipe's result series.
        from_node : str
            Upstream node id.
        to_node : str
            Downstream node id.
        length : float  [ft]
            Pipe length.
        diameter : float  [in]
            Internal diameter.
        roughness : float
            Hazen-Williams C (default 120)
        minor_loss : float
            Dimensionless local-loss coefficient K, distributed over the pipe.
        flow_gpm : float  [GPM]
            Initial steady-state flow (+ = from→to)
        wall_thickness : float  [in]
            Wall thickness (for elastic wave speed; default 0.25)
        youngs_modulus : float  [psi]
            Young's modulus of the wall (0 = rigid pipe → default 4000 ft/s)
        poissons_ratio : float
            Poisson's ratio of the wall (default 0.3)
        wave_speed : float  [ft/s]
            Wave speed of the pipe; 0 (the default) derives it from the wall (youngs_modulus,
            wall_thickness, poissons_ratio). The grid still adjusts it to a whole number of
            reaches.
)doc";

constexpr const char* SOLVER_DOC = R"doc(
        1-D Method of Characteristics (MOC) transient hydraulic solver.

        Workflow
        --------
        1. Build the topology with add_node() and add_pipe().
        2. Call run() to execute the full transient simulation.
        3. Inspect the returned dict of numpy arrays.

        For scripted transients, call run() with a short total_time, update
        settings via set_valve_setting() / set_pump_speed(), and call run() again.
        The solver state persists between calls.

        Note: run() calls initGrid() each time, which resets the MOC grid from the
        steady-state initial conditions in the node/pipe inputs. Continuing from a
        prior transient state needs a step-based API that is
        not yet exposed – extend stepMOC() binding as needed.
)doc";

// The example needs range(301), not range(300), because the last value is held after the schedule
// ends. With i = 300 the last point is (3.0, 0.0) and the valve stays shut; stopping at i = 299
// would leave it at 100 * (1 - 299/300), about 0.33 % open, for the rest of the run. Halfway, i =
// 150 gives (1.5, 50.0).
constexpr const char* VALVE_SCHEDULE_DOC = R"doc(
            Register a time-varying opening schedule for a Valve node.

            Parameters
            ----------
            id : str
                Valve node id (must already be added via add_node).
            schedule : list of (time_s, pct_open)
                Points in ascending time order; pct_open is 0 (closed) … 100 (fully open).
                Values are linearly interpolated during run().
                Outside the schedule range the nearest endpoint value is held.

            Examples
            --------
            Linear closure from 100 % to 0 % over 3 seconds:

            >>> pts = [(i * 0.01, 100.0 * (1 - i / 300)) for i in range(301)]
            >>> solver.set_valve_schedule("V1", pts)
)doc";

// Because values are interpolated, a sudden change has to be written as two points close together
// in time. The points (0, 100) and (10, 0) describe a steady run-down that stands at 60 % after 4
// s, not a pump that runs until 10 s and then stops.
constexpr const char* PUMP_SCHEDULE_DOC = R"doc(
            Register a time-varying speed schedule for a Pump node.

            Parameters
            ----------
            id : str
                Pump node id (must already be added via add_node).
            schedule : list of (time_s, pct_speed)
                Points in ascending time order; pct_speed is 0 (off) … 100 (rated speed).
                Values are linearly interpolated during run().
                Outside the schedule range the nearest endpoint value is held.
)doc";

// Linear interpolation in GPM: with the points (0, 100) and (5, 300) the demand after 2 s is 100 +
// 200 * 2/5 = 180 GPM.
constexpr const char* DEMAND_SCHEDULE_DOC = R"doc(
            Register a time-varying demand schedule for a Junction-like node.

            Parameters
            ----------
            id : str
                Node id (typically Junction, OutflowNode, or InflowNode).
            schedule : list of (time_s, demand_gpm)
                Points in ascending time order.
                Values are linearly interpolated during run().
)doc";

// The values are heads in ft (HGL), not gauge pressures, so a wanted pressure has to be converted
// to feet and added to the node's elevation before it goes into the schedule.
constexpr const char* HEAD_SCHEDULE_DOC = R"doc(
            Register a time-varying head schedule for a fixed-head node.

            Parameters
            ----------
            id : str
                Node id (typically PressureBoundary or Tank).
            schedule : list of (time_s, head_ft)
                Points in ascending time order.
                Values are linearly interpolated during run().
)doc";

// This is the one schedule here that steps instead of interpolating. With has_power true and the
// points (2, 0) and (7, 1), the pump has power until 2 s, none from 2 s to 7 s, and power again
// from 7 s. If it has run down to 40 % by then and ramp_time is 10 s for a full change, returning
// to a commanded 100 % takes 6 s.
constexpr const char* POWER_SCHEDULE_DOC = R"doc(
            Register when a Pump loses and regains its electrical power.

            Parameters
            ----------
            id : str
                Pump node id (must already be added via add_node).
            schedule : list of (time_s, on)
                Points in ascending time order; on is 1 (power on) or 0 (power lost).
                Each point switches the power at its time and holds it until the next:
                values are not interpolated. Before the first point the record's
                has_power holds.
                Power lost: the pump runs down on its inertia_wr2 from the speed it has
                at that moment. Power restored: its speed ramps back to the commanded
                speed at the rate ramp_time sets (at once for ramp_time = 0).
)doc";

// Example: a curve that starts at (20, 0.1) is joined to (0, 0), so at 10 % open the ratio is
// 0.05. The ratio enters the loss factor squared and inverted: with loss_coeff_open = 0, a ratio
// of 0.5 gives K = 1/0.25 - 1 = 3, and the closing point (100, 1) gives K = 0, which is why the
// curve has to end at exactly 1.
constexpr const char* VALVE_CURVE_DOC = R"doc(
            Register a Valve's characteristic point by point; it is used when the valve's
            valve_characteristic is "curve" (run() refuses a curve on any other valve).

            Parameters
            ----------
            id : str
                Valve node id (must already be added via add_node).
            curve : list of (opening_pct, cv_ratio)
                At least two points: openings in % open, strictly increasing within 0-100;
                cv_ratio the valve's Cv (or effective flow area) over that of the wide-open
                valve, within 0-1 and not falling as the valve opens. The last point is
                (100, 1). Between points the ratio is linear in the opening; a first point
                above 0 % is joined to (0, 0).
)doc";

// The 180 added to atan2 moves its range of -180 to 180 onto 0 to 360. At the design point v =
// alpha = 1, so the angle is 180 + 45 = 225 and WH = 1/(1 + 1) = 0.5. Reverse flow at forward
// speed, v = -1 and alpha = 1, gives 135; with both reversed, atan2 gives -135 and the angle is
// 45, in the turbine zone. Each entry is a triple, unlike the pairs of the other curves and
// schedules.
constexpr const char* SUTER_CURVE_DOC = R"doc(
            Register the complete characteristics of a Pump, used when its
            pump_characteristic is "curve".

            Parameters
            ----------
            id : str
                Pump node id (must already be added via add_node).
            curve : list of (angle_deg, WH, WB)
                Suter's form: with alpha, v, h and beta the speed, flow, head and shaft
                torque as fractions of speed_rpm, design_flow, design_head and the torque at
                the design point, angle = 180 + atan2(v, alpha) in degrees (0 to 360),
                WH = h / (alpha^2 + v^2) and WB = beta / (alpha^2 + v^2). Strictly
                increasing angles from 0 to 360 (at least 3 points), linearly interpolated.
                The normal pumping zone runs from 180 (shut-off) through 225 (the design
                point, where WH and WB are 0.5) to 270; 90 to 180 is the energy-dissipation
                zone (reverse flow, forward rotation) and 0 to 90 the turbine zone (reverse
                flow, reverse rotation). Published curves (Marchal, Flesch and Suter; quoted
                by Wylie and Streeter, Fluid Transients in Systems, and by Chaudhry, Applied
                Hydraulic Transients) are tabulated in this form, commonly every 5 degrees.
)doc";

// The defaults quoted in this text are written a second time in the py::arg list of the run
// binding, and the two have to be changed together. For scale, the automatic friction coefficient
// at Re = 100000 has the exponent log10(14.3/1.778) = 0.905, so C* is about 0.00022 and k about
// 0.0074; the laminar C* of 0.00476 gives about 0.0345. With record_every = 10, a run of 25 steps
// keeps steps 0, 10, 20 and 25.
constexpr const char* RUN_DOC = R"doc(
            Run the transient simulation and return results.

            Parameters
            ----------
            total_time : float
                Simulation duration in seconds.
            dt : float
                Time step (default 0.01 s = 10 ms). The Courant condition is enforced
                automatically by adjusting each pipe's wave speed to the nearest
                integer-segment solution.
            p_vapor_psi : float
                Vapour pressure threshold for cavitation detection (default -14 psi).
            usf_tau : float
                Accepted and checked (it must be > 0; default 0.5 s) but not used: the
                unsteady-friction model below has no filter, so the value changes nothing.
            k_bru : float
                Brunone (1991) dimensionless unsteady-friction coefficient, applied in the
                instantaneous-acceleration form with Vitkovsky's sign term,
                k*(dV/dt + a*sign(V)*|dV/dx|)/g, which only dissipates. Both differences are
                taken over the one reach each characteristic crosses, so a pipe cut into
                pieces by junctions damps as the whole pipe does. -1 (the default) selects the
                Vardy-Brown (1996) coefficient k_Bru = sqrt(C*)/2 with
                C* = 7.41/Re^(log10(14.3/Re^0.05)) (0.00476 at Re <= 2000), taken once per
                pipe from the Reynolds number of its initial flow (PipeInput.flow_gpm), as
                Vardy and Brown derive it for a transient that departs from a steady flow:
                taken from the present flow it would jump to the laminar value whenever the
                flow stops or reverses and damp the late swings too hard; a pipe that starts
                at rest gets the laminar value. 0 selects steady friction only; a value > 0 is
                a user-supplied static value, typically 0.02–0.15.
            cavitation_model : CavitationModel | None
                When omitted, run() uses the solver's setting from set_cavitation_model(),
                whose default is LegacyClamp.
            record_every : int, keyword only
                Record every k-th step (default 1); the first and the last step are always kept.
            record_nodes, record_pipes : list of str | None, keyword only
                Record only these nodes or pipes (default None: all). Unknown ids are refused.
            record_series : list of str | None, keyword only
                Record only these series (default None: the thirteen below). Also available:
                "vessel_gas_volume" (ft³), "vessel_flow_gpm" (into the vessel),
                "standpipe_level" (ft), "air_pocket_volume" (ft³), "air_mass" (slug),
                "device_head_upstream" and "device_head_downstream" (ft, the faces of an
                in-line device), "pipe_flow_start_gpm" and "pipe_flow_end_gpm" (at the pipe's
                first and last point).
            progress : callable | None, keyword only
                Called as progress(time, total_time) a few times a second while the run steps,
                and once at its end.
            wave_speed_warning_pct : float, keyword only
                Warn (DiscretisationWarning, once per run) when the grid changes any pipe's wave
                speed by more than this many percent (default 10).

            The run releases the interpreter lock while it steps: other Python threads go on,
            and Ctrl-C stops the run within a second. A solver refuses any use from a second
            thread while it runs. Every run also keeps envelopes: see get_envelopes().

            Under DVCM a vapour cavity may open at any grid point, inside pipes as at nodes
            (weighting psi = 1); the vapour line inside a pipe runs linearly between its end
            nodes' elevations. When a cavity inside a pipe grows past a tenth of its reach's
            volume, beyond the range of the model, the run warns (CavityWarning, once per run)
            naming the pipes.

            Returns
            -------
            dict
                "time"            : ndarray (num_steps,)  simulation time, s
                "node_head"       : dict id -> ndarray (num_steps,)  HGL, ft
                "node_pressure"   : dict id -> ndarray (num_steps,)  gauge pressure, psi
                "node_cavitation" : dict id -> ndarray (num_steps,)  1 at or below vapour pressure
                "pipe_flow_gpm"   : dict id -> ndarray (num_steps,)  mean flow, GPM

                Diagnostic keys (populated when simulating with DVCM):
                "node_cavity_volume"         : dict id -> ndarray  cavity volume, ft³
                "node_cavity_active"         : dict id -> ndarray  0/1
                "node_cavity_collapse_flag"  : dict id -> ndarray  0/1 this step
                "node_cavity_collapse_count" : dict id -> ndarray  cumulative count
)doc";

// Envelopes matter most when the recording is thinned: with record_every = 100 a pressure peak
// that falls between two kept steps is missing from the series but still shows up here. The result
// describes the last run alone, so it has to be read before the next one starts.
constexpr const char* ENVELOPES_DOC = R"doc(
            Return the envelopes of the last run: the highest and lowest values each node and
            each grid point had after any step, whatever the run recorded.

            Returns
            -------
            dict
                "node_ids"                   : list of str, nodes in input order
                "node_head_max", "node_head_min"          : ndarray, ft
                "node_pressure_max", "node_pressure_min"  : ndarray, psi
                "node_head_max_time", ... "node_pressure_min_time" : ndarray, s (first time seen)
                "node_cavitated"             : ndarray int32, 1 where pressure reached vapour
                "pipe_head_max", "pipe_head_min" : dict pipe id -> ndarray over its points, ft
                "pipe_point_position"        : dict pipe id -> ndarray, ft from from_node
                "pipe_cavity_volume_max"     : dict pipe id -> float, ft³: the largest vapour
                                               cavity any interior section of the pipe held
                                               (DVCM; 0 under LegacyClamp)
                "pipe_cavity_collapse_count" : dict pipe id -> int, cavity collapses counted at
                                               its interior sections
)doc";

// One reach per step fixes the speed used at length / (reaches * dt). A 1000 ft pipe at 4000 ft/s
// and dt = 0.01 s takes 25 reaches exactly and is unchanged. A 1010 ft pipe cut into 25 reaches
// must run at 1010 / 0.25 = 4040 ft/s, a change of +1 %.
constexpr const char* DISCRETISATION_DOC = R"doc(
            Return how the grid discretises every pipe at time step dt (default 0.01 s): each
            reach must be crossed in exactly one step, so the wave speed used can differ from
            the one asked for (PipeInput.wave_speed, or derived from the wall).

            Returns
            -------
            dict
                "pipe_ids"              : list of str, pipes in input order
                "reaches"               : ndarray int32
                "wave_speed_asked"      : ndarray, ft/s
                "wave_speed_used"       : ndarray, ft/s
                "wave_speed_change_pct" : ndarray, %
)doc";

// The keys listed are those the _choose_dt lambda writes near the end of the module; a key added
// there needs a line here. Short pipes are what makes the search hard: 30 ft at 4000 ft/s is
// crossed in 0.0075 s, so at dt = 0.01 s even a single reach forces 3000 ft/s, a change of -25 %,
// while a pipe of 1000 ft fits the same step exactly.
constexpr const char* CHOOSE_DT_DOC = R"doc(
            Return the largest time step, from dt_min up to dt_max (s), at which the grid's whole
            reach counts change no pipe's wave speed by more than tolerance_pct per cent (the
            same reach rule as run() and discretisation()). dt_min defaults to dt_max / 10.
            Where no step down to dt_min fits every pipe, the fewest of the shortest pipes are
            left out of the tolerance for the others to fit, and listed.

            Returns
            -------
            dict
                "dt"                  : float, s (dt_max where no step fits)
                "dt_min"              : float, s, the floor searched down to
                "fits"                : bool, every pipe within the tolerance at "dt"
                "tolerance_pct"       : float
                "largest_change_pct"  : float, the largest |change| of a wave speed at "dt"
                "largest_change_pipe" : str, the pipe of that change
                "governing_pipe"      : str, the pipe whose fit set "dt" ("" when dt_max did)
                "governing_reaches"   : int, that pipe's reaches at "dt"
                "short_pipes"         : list of str, the short pipes left out of the tolerance
                "short_largest_change_pct" : float, the largest |change| of one of them at "dt"
)doc";

// Sets a Python exception from the whole message, NULs included. Ids are valid UTF-8 once
// stored, but a message may quote an argument that is not (an id looked up, a kind name), so
// bytes that do not decode are shown as escapes rather than lost.
void setError(PyObject* type, const std::string& message) {
    // The length is passed explicitly because a call taking a C string would end the message at
    // its first NUL. With the backslashreplace handler a stray byte 0xFF comes out as the four
    // characters \xff.
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace");
    if (text == nullptr) return;  // the decoder's own error stands
    // PyErr_SetObject takes a reference of its own, so the one obtained from the decoder is given
    // back straight after; otherwise every reported error would leak its string.
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

// Works in two steps whose order matters: error_already_set picks up the Python error that is
// current when it is constructed, so the error has to be set first. Both steps touch interpreter
// state, so the caller must hold the interpreter lock; inside the stepping part of a run that is
// not the case.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
    setError(type, message);
    throw py::error_already_set();
}


// The category of the warning a run gives when the grid changes wave speeds a lot.
py::handle& discretisationWarning() {
    // A handle does not own a reference, so no destructor runs on it at process exit, when the
    // interpreter may already be gone. Returning it by reference lets the module initialiser
    // assign the class through the same function that the warning helper later reads it from.
    static py::handle category;
    return category;
}

// The category of the warning a run gives when vapour cavities inside pipes grow large.
py::handle& cavityWarning() {
    // Follows the same scheme as discretisationWarning(): empty at first, assigned once during
    // import, then read when a warning is given.
    static py::handle category;
    return category;
}

// Warns once, naming the pipes, when a cavity at an interior section grew past
// CAVITY_REACH_SHARE of its reach's volume: the discrete vapour cavity model is then outside the
// range in which it is known to hold (Bergant & Simpson 1999).
void warnOfLargeCavities(const MOCSolver& self) {
    // Reads the grid that the run left behind in the solver, so it makes sense only after a run
    // has returned and before anything changes the network.
    const Grid& g = self.state.grid;
    std::vector<std::pair<double, std::size_t>> large;  // share of the reach, pipe
    // cavity_largest and g.pipes are parallel arrays indexed by pipe. Stopping at the shorter one
    // means that a grid without cavity records simply yields no warning.
    for (std::size_t p = 0; p < g.cavity_largest.size() && p < g.pipes.size(); ++p) {
        const PipeState& ps = g.pipes[p];
        // Volume of one reach: a pipe with num_points grid points has num_points - 1 reaches, and
        // max() keeps a pipe with a single point from dividing by zero. An area of 0.5, a length
        // of 1000 and 11 points give 10 reaches of volume 50; a largest cavity of 6 is then a
        // share of 0.12, above the tenth that the run() documentation names.
        const double reach = ps.area * ps.length / static_cast<double>(std::max(ps.num_points - 1, 1));
        // A pipe without volume counts as share 0; the division would otherwise give infinity or
        // NaN.
        const double share = reach > 0.0 ? g.cavity_largest[p] / reach : 0.0;
        if (share > CAVITY_REACH_SHARE) large.emplace_back(share, p);
    }
    if (large.empty()) return;
    // Largest share first, because the message names at most five pipes. The count in its opening
    // words still covers all that passed the limit.
    std::sort(large.begin(), large.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::ostringstream text;
    text.precision(1);
    text << std::fixed << "run(): vapour cavities inside " << large.size() << (large.size() == 1 ? " pipe" : " pipes")
         << " grew past " << 100.0 * CAVITY_REACH_SHARE
         << " % of a reach's volume, where the discrete vapour cavity model stops being reliable; the most:";
    for (std::size_t i = 0; i < std::min<std::size_t>(large.size(), 5); ++i) {
        // The pipe index found in the grid is used to look up the id in the network, which relies
        // on both listing the pipes in the same order. Sorting moved the pairs, so the index has
        // to come from the pair and not from i.
        const std::size_t p = large[i].second;
        // Percentages are printed with one decimal and the volume with three, since a cavity can
        // be a small fraction of a cubic foot. The precision is set back to 1 at the end so that
        // the next pipe's percentage is not printed with three.
        text << (i == 0 ? " '" : ", '") << self.network.pipes[p].id << "' " << 100.0 * large[i].first << " % ("
             << std::setprecision(3) << g.cavity_largest[p] << " ft3)" << std::setprecision(1);
    }
    const std::string message = text.str();
    // A nonzero return means that Python turned the warning into an exception, as a filter set to
    // "error" does. The Python error is then already set and only has to be carried on as a C++
    // exception. At this point the run has finished, so in that case the caller gets the exception
    // instead of the result dict.
    if (PyErr_WarnEx(cavityWarning().ptr(), message.c_str(), 1) != 0) throw py::error_already_set();
}

// Ids or names from a sequence of str; None means "all" (returns true).
bool takeIds(const py::object& value, const char* argument, std::vector<std::string>& into) {
    // None and an empty list differ: None returns true and leaves the list untouched, while an
    // empty list returns false with no names, which selects nothing instead of everything.
    if (value.is_none()) return true;
    // A str is itself iterable, so it has to be refused by name. Without this test
    // record_nodes="J1" would be read as the two ids "J" and "1".
    if (py::isinstance<py::str>(value) || !py::isinstance<py::iterable>(value)) {
        raise(PyExc_TypeError, std::string("run() requires ") + argument + " to be a list of str or None");
    }
    // Items are checked one at a time and not converted from other types, so a list such as ["J1",
    // 2] is refused with a TypeError. Names before the bad item have already been added to the
    // output by then, which does no harm because the exception abandons the whole call.
    for (const py::handle item : value) {
        if (!py::isinstance<py::str>(item)) {
            raise(PyExc_TypeError, std::string("run() requires ") + argument + " to be a list of str or None");
        }
        into.push_back(item.cast<std::string>());
    }
    return false;
}

// Warns once, naming the worst pipes, when the grid changes some wave speeds by more than the
// given percentage.
void warnOfDiscretisation(const MOCSolver& self, double dt, double threshold_pct) {
    // Written as a negated comparison so that NaN is caught as well, since every comparison with
    // NaN is false. Returning quietly leaves the complaint to the run itself. This test comes
    // before the one on the threshold, so with both values bad the user hears about dt.
    if (!(dt > 0.0) || !std::isfinite(dt)) return;  // run() refuses it with its own message
    // Also refuses NaN. Infinity passes, and since no change exceeds it, float("inf") switches the
    // warning off. A threshold of 0 reports any pipe whose speed changes at all.
    if (!(threshold_pct >= 0.0)) {
        raise(PyExc_ValueError, "run() requires wave_speed_warning_pct to be a non-negative number");
    }
    // The pairs hold pointers into rows, which is declared in the same scope and not modified
    // after it is filled, so the pointers stay valid while the message is put together. Making
    // rows a temporary, or adding to it later, would break them.
    std::vector<std::pair<double, const DiscretisationRow*>> changed;
    const std::vector<DiscretisationRow> rows = self.discretisation(dt);
    for (const DiscretisationRow& row : rows) {
        // Signed change in per cent: 4000 ft/s asked and 3500 used gives 100 * (3500/4000 - 1) =
        // -12.5. The test below compares the absolute value, so this pipe is reported at a
        // threshold of 10 as a slowed one, and the sign is kept for the message. A speed asked of
        // 0 counts as no change, which avoids dividing by it.
        const double pct = row.wave_speed_asked > 0.0 ? 100.0 * (row.wave_speed_used / row.wave_speed_asked - 1.0) : 0.0;
        if (std::fabs(pct) > threshold_pct) changed.emplace_back(pct, &row);
    }
    if (changed.empty()) return;
    // Sorted by size regardless of sign, so that -12.5 comes before +11. Only the first five are
    // named, though the count covers every pipe over the threshold.
    std::sort(changed.begin(), changed.end(),
              [](const auto& a, const auto& b) { return std::fabs(a.first) > std::fabs(b.first); });
    std::ostringstream text;
    text.precision(1);
    // dt is written with the default format and not the fixed one, because with one fixed decimal
    // a step of 0.01 would read 0.0. Fixed format is switched back on for the wave speeds that
    // follow.
    text << std::fixed << "run(): the grid changes the wave speed of " << changed.size()
         << (changed.size() == 1 ? " pipe" : " pipes") << " by more than " << threshold_pct << " % at dt "
         << std::defaultfloat << dt << std::fixed << "; the most:";
    for (std::size_t i = 0; i < std::min<std::size_t>(changed.size(), 5); ++i) {
        const DiscretisationRow& row = *changed[i].second;
        // showpos applies to the percentage alone and is turned off before the reach count, which
        // would otherwise get a plus sign too. A typical entry reads 'P1' 4000.0 -> 3500.0 ft/s
        // (-12.5 %, 3 reaches).
        text << (i == 0 ? " '" : ", '") << row.id << "' " << row.wave_speed_asked << " -> " << row.wave_speed_used
             << " ft/s (" << std::showpos << changed[i].first << std::noshowpos << " %, " << row.reaches
             << (row.reaches == 1 ? " reach)" : " reaches)");
    }
    const std::string message = text.str();
    // Given before any step is taken, so a filter that turns this category into an error stops the
    // call before the simulation has cost any time.
    if (PyErr_WarnEx(discretisationWarning().ptr(), message.c_str(), 1) != 0) throw py::error_already_set();
}

// Steps with the interpreter lock released. Every few hundred milliseconds the run takes the lock
// to let Python handle signals (Ctrl-C) and to report progress; an exception there stops the run
// and is raised when it returns, leaving the solver usable.
py::dict runWithoutTheLock(MOCSolver& self, double total_time, double dt, double p_vapor_psi, double usf_tau,
                           double k_bru, std::optional<CavitationModel> model, const RecordOptions& record,
                           const py::object& progress) {
    // Declared outside the block that releases the lock. It holds references to Python objects, so
    // it must be destroyed with the lock held, and here that happens after the block has taken the
    // lock back.
    std::optional<py::error_already_set> pending;  // the Python error that stopped the run
    RunMonitor monitor;
    monitor.interval_s = 0.2;
    // Called by the running solver while this thread does not hold the interpreter lock. It
    // captures by reference, which is sound because the monitor is used only during the run call
    // below, within the lifetime of these locals.
    monitor.poll = [&](double t, double total) {
        // Taken before the try block so that it outlives the handler: the exception caught below
        // owns Python objects, and both moving it and destroying what is left of it need the lock.
        py::gil_scoped_acquire lock;
        try {
            // Python only notes that a signal has arrived; its handler runs when the interpreter
            // gets a chance, and this call provides one. A nonzero result means that the handler
            // raised, as Ctrl-C does with KeyboardInterrupt. CPython runs handlers in the main
            // thread only, so in a run started from another thread the call does nothing.
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            // The callback's return value is ignored; to stop a run from progress, the callable
            // has to raise.
            if (!progress.is_none()) progress(t, total);
        } catch (py::error_already_set& e) {
            // The error is kept and false returned instead of letting a Python exception travel
            // through the solver's stepping code. The false asks the run to stop, which comes back
            // here as RunStopped.
            pending.emplace(std::move(e));
            return false;
        }
        return true;
    };
    // Declared before the block so that it survives it: the numbers are produced without the lock,
    // but the Python dict made from them needs it.
    RunResult result;
    try {
        // The scope of this object marks exactly the stretch without the lock. When the run
        // throws, unwinding destroys it first, so the lock is held again by the time the catch
        // below or the exception translator touches Python. No Python object may be used inside
        // this block except through the poll callback.
        py::gil_scoped_release unlocked;
        result = self.run(total_time, dt, p_vapor_psi, usf_tau, k_bru, model, record, &monitor);
    } catch (const RunStopped&) {
        // Puts the stored error back as the current Python error, and the throw then picks it up
        // again, so the caller sees the original exception and its traceback. This relies on
        // RunStopped following a poll that returned false, the one place where pending gets a
        // value.
        pending->restore();
        throw py::error_already_set();
    }
    // Runs with the lock held again, as building a dict requires. The result is moved since
    // nothing here uses it afterwards.
    return toResultDict(std::move(result));
}

}  // namespace

// Runs once, when the module is first imported. Records and enumerations are registered before the
// solver that takes them, because pybind11 writes a method's signature text at the moment the
// method is bound and would show raw C++ names for classes it does not know yet.
PYBIND11_MODULE(_tavro_moc, m) {
    m.doc() = MODULE_DOC;

    // pybind11 calls this when a bound function lets a C++ exception escape. Rethrowing is the way
    // to find out its type. A type not caught here leaves the lambda again, and pybind11 passes it
    // on to the translators registered earlier, its own included. Python errors thrown as
    // error_already_set need no entry, since pybind11 restores those directly.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const InvalidInput& e) {
            setError(PyExc_ValueError, e.message());
        } catch (const NumericalFailure& e) {
            setError(PyExc_RuntimeError, e.message());
        } catch (const InsufficientMemory& e) {
            setError(PyExc_MemoryError, e.message());
        } catch (const SolverBusy& e) {
            setError(PyExc_RuntimeError, e.what());
        }
    });

    // def_readwrite checks that a value converts to the field's C++ type and nothing more, so
    // ranges and combinations of fields are not examined when an attribute is assigned. The type
    // attribute is the exception: it is a string in Python and a NodeKind in the record, and its
    // setter refuses unknown names.
    py::class_<NodeInput>(m, "NodeInput", NODE_DOC)
        .def(py::init<>())
        .def_readwrite("id", &NodeInput::id)
        .def_property(
            "type", [](const NodeInput& n) { return nodeKindName(n.type); },
            [](NodeInput& n, const std::string& name) {
                // parseNodeKind gives Junction for a name it does not recognise, so that result
                // alone cannot tell a real junction from a typing error. Comparing the name
                // settles it: "Junction" passes, while "Junctoin" also comes back as Junction but
                // is refused with a ValueError. The record is written only after this test, so a
                // refused name leaves the old type in place.
                const NodeKind kind = parseNodeKind(name);
                if (kind == NodeKind::Junction && name != "Junction") {
                    raise(PyExc_ValueError, "Unknown node type: " + name);
                }
                n.type = kind;
            })
        .def_readwrite("elevation", &NodeInput::elevation)
        .def_readwrite("head", &NodeInput::head)
        .def_readwrite("level", &NodeInput::level)
        .def_readwrite("max_level", &NodeInput::max_level)
        .def_readwrite("demand", &NodeInput::demand)
        .def_readwrite("current_speed", &NodeInput::current_speed)
        .def_readwrite("has_power", &NodeInput::has_power)
        .def_readwrite("inertia_wr2", &NodeInput::inertia_wr2)
        .def_readwrite("speed_rpm", &NodeInput::speed_rpm)
        .def_readwrite("efficiency", &NodeInput::efficiency)
        .def_readwrite("ramp_time", &NodeInput::ramp_time)
        .def_readwrite("current_setting", &NodeInput::current_setting)
        .def_readwrite("design_head", &NodeInput::design_head)
        .def_readwrite("design_flow", &NodeInput::design_flow)
        .def_readwrite("diameter", &NodeInput::diameter)
        .def_readwrite("air_release_head", &NodeInput::air_release_head)
        .def_readwrite("air_release_diameter", &NodeInput::air_release_diameter)
        .def_readwrite("design_velocity", &NodeInput::design_velocity)
        .def_readwrite("tank_area", &NodeInput::tank_area)
        .def_readwrite("gas_volume", &NodeInput::gas_volume)
        .def_readwrite("tank_volume", &NodeInput::tank_volume)
        .def_readwrite("polytropic_n", &NodeInput::polytropic_n)
        .def_readwrite("loss_coeff_in", &NodeInput::loss_coeff_in)
        .def_readwrite("loss_coeff_out", &NodeInput::loss_coeff_out)
        .def_readwrite("closure_time", &NodeInput::closure_time)
        .def_readwrite("reverse_velocity_a", &NodeInput::reverse_velocity_a)
        .def_readwrite("reverse_velocity_b", &NodeInput::reverse_velocity_b)
        .def_readwrite("flipped", &NodeInput::flipped)
        .def_readwrite("emitter_coefficient", &NodeInput::emitter_coefficient)
        .def_readwrite("upstream_node", &NodeInput::upstream_node)
        .def_readwrite("downstream_node", &NodeInput::downstream_node)
        .def_readwrite("valve_characteristic", &NodeInput::valve_characteristic)
        .def_readwrite("loss_coeff_open", &NodeInput::loss_coeff_open)
        .def_readwrite("pump_characteristic", &NodeInput::pump_characteristic);

    py::class_<PipeInput>(m, "PipeInput", PIPE_DOC)
        .def(py::init<>())
        .def_readwrite("id", &PipeInput::id)
        .def_readwrite("from_node", &PipeInput::from_node)
        .def_readwrite("to_node", &PipeInput::to_node)
        .def_readwrite("length", &PipeInput::length)
        .def_readwrite("diameter", &PipeInput::diameter)
        .def_readwrite("roughness", &PipeInput::roughness)
        .def_readwrite("minor_loss", &PipeInput::minor_loss)
        .def_readwrite("flow_gpm", &PipeInput::flow_gpm)
        .def_readwrite("wall_thickness", &PipeInput::wall_thickness)
        .def_readwrite("youngs_modulus", &PipeInput::youngs_modulus)
        .def_readwrite("poissons_ratio", &PipeInput::poissons_ratio)
        .def_readwrite("wave_speed", &PipeInput::wave_speed);

    // export_values() also places the members in the module itself, so both CavitationModel.DVCM
    // and plain DVCM work. The names of exported members therefore share one namespace with
    // everything else defined on the module. The run binding tests its argument against this
    // class, so it has to stay registered as an enumeration.
    py::enum_<CavitationModel>(m, "CavitationModel")
        .value("LegacyClamp", CavitationModel::LegacyClamp)
        .value("DVCM", CavitationModel::DVCM)
        .export_values();

    // These members are exported into the module namespace as well, so a new one must not take the
    // name of an existing module attribute or of a member of CavitationModel.
    py::enum_<ControlType>(m, "ControlType")
        .value("Threshold", ControlType::Threshold)
        .value("Deadband", ControlType::Deadband)
        .value("PID", ControlType::PID)
        .value("PCV", ControlType::PCV)
        .export_values();

    // Assignment checks types only. A misspelt word in a field such as condition or action is
    // accepted here, unlike a wrong NodeInput.type, which its setter refuses at once. The terms of
    // the rules are published as the _RULE_ tuples further down.
    py::class_<ControlRuleInput>(m, "ControlRuleInput")
        .def(py::init<>())
        .def_readwrite("id", &ControlRuleInput::id)
        .def_readwrite("type", &ControlRuleInput::type)
        .def_readwrite("monitored_node", &ControlRuleInput::monitored_node)
        .def_readwrite("controlled_node", &ControlRuleInput::controlled_node)
        .def_readwrite("monitored_quantity", &ControlRuleInput::monitored_quantity)
        .def_readwrite("monitored_pipe", &ControlRuleInput::monitored_pipe)
        .def_readwrite("condition", &ControlRuleInput::condition)
        .def_readwrite("threshold", &ControlRuleInput::threshold)
        .def_readwrite("target", &ControlRuleInput::target)
        .def_readwrite("deadband", &ControlRuleInput::deadband)
        .def_readwrite("action", &ControlRuleInput::action)
        .def_readwrite("kp", &ControlRuleInput::kp)
        .def_readwrite("ki", &ControlRuleInput::ki)
        .def_readwrite("kd", &ControlRuleInput::kd);

    // Most methods are bound straight to the member functions, so a core exception thrown by any
    // of them goes through the translator above. Of the bindings here, run is the one that lets go
    // of the interpreter lock, through runWithoutTheLock(); that is what makes it possible for
    // another thread to reach the same solver in the middle of a run.
    py::class_<MOCSolver>(m, "MOCSolver", SOLVER_DOC)
        .def(py::init<>())
        .def("add_node", &MOCSolver::add_node, py::arg("node"), "Append a node to the network topology.")
        .def("add_pipe", &MOCSolver::add_pipe, py::arg("pipe"), "Append a pipe to the network topology.")
        .def("clear", &MOCSolver::clear, "Remove all nodes and pipes from the solver.")
        .def("add_control_rule", &MOCSolver::add_control_rule, py::arg("rule"),
             "Register an operational control rule.")
        .def("clear_control_rules", &MOCSolver::clear_control_rules,
             "Clear all registered operational control rules.")
        .def("get_node_head", &MOCSolver::get_node_head, py::arg("id"),
             "Query the current piezometric HGL head (ft) of a node.")
        .def("get_node_pressure", &MOCSolver::get_node_pressure, py::arg("id"),
             "Query the current gauge pressure (psi) of a node.")
        .def("get_node_gas_volume", &MOCSolver::get_node_gas_volume, py::arg("id"),
             "Query the current gas volume (ft3) of a hydropneumatic tank or air valve.")
        .def("get_node_tank_flow_gpm", &MOCSolver::get_node_tank_flow_gpm, py::arg("id"),
             "Query the current transient flow (GPM) into/out of a hydropneumatic tank.")
        .def("set_valve_setting", &MOCSolver::set_valve_setting, py::arg("id"), py::arg("pct_open"),
             "Update a valve's opening (0=closed, 100=fully open) mid-simulation.")
        .def("set_node_type", &MOCSolver::set_node_type, py::arg("id"), py::arg("type_str"),
             "Update a node's type mid-simulation.")
        .def("set_pump_speed", &MOCSolver::set_pump_speed, py::arg("id"), py::arg("pct_speed"),
             "Update a pump's speed (0=off, 100=rated speed) mid-simulation.")
        .def("set_pump_command_speed", &MOCSolver::set_pump_command_speed, py::arg("id"), py::arg("pct_speed"),
             "Update a pump's commanded target speed mid-simulation for VFD ramping.")
        .def("set_pump_power", &MOCSolver::set_pump_power, py::arg("id"), py::arg("has_power"),
             "Set whether a pump has electrical power (affects PCV shutdown hold logic).")
        .def("set_cavitation_model", &MOCSolver::set_cavitation_model, py::arg("cavitation_model"),
             "Select the cavitation model used by subsequent run() calls.")
        .def("get_cavitation_model", &MOCSolver::get_cavitation_model,
             "Return the currently configured cavitation model.")
        .def("set_threads", &MOCSolver::set_threads, py::arg("threads"),
             "Set the threads that step each run: 0 (the default) lets the TAVRO_THREADS environment "
             "variable choose, else every core the process may run on for networks whose grid points "
             "plus 16 per pipe and per node come to 20,000 or more, and one below. While other programs "
             "keep the cores busy, a run steps on one thread alone for as long as that is faster. "
             "Results do not depend on the count.")
        .def("get_threads", &MOCSolver::get_threads,
             "Return the thread count set by set_threads() (0: automatic).")
        .def("set_generator_connected", &MOCSolver::set_generator_connected, py::arg("id"), py::arg("connected"),
             "Set whether a turbine's generator is connected to the grid (equivalent to has_power).")
        .def("set_node_demand", &MOCSolver::set_node_demand, py::arg("id"), py::arg("demand_gpm"),
             "Update a junction demand mid-simulation.")
        .def("set_node_head", &MOCSolver::set_node_head, py::arg("id"), py::arg("head_ft"),
             "Update a fixed-head boundary node's stored head between runs.")
        .def("set_valve_schedule", &MOCSolver::set_valve_schedule, py::arg("id"), py::arg("schedule"),
             VALVE_SCHEDULE_DOC)
        .def("set_pump_schedule", &MOCSolver::set_pump_schedule, py::arg("id"), py::arg("schedule"),
             PUMP_SCHEDULE_DOC)
        .def("set_demand_schedule", &MOCSolver::set_demand_schedule, py::arg("id"), py::arg("schedule"),
             DEMAND_SCHEDULE_DOC)
        .def("set_head_schedule", &MOCSolver::set_head_schedule, py::arg("id"), py::arg("schedule"),
             HEAD_SCHEDULE_DOC)
        .def("set_pump_power_schedule", &MOCSolver::set_pump_power_schedule, py::arg("id"), py::arg("schedule"),
             POWER_SCHEDULE_DOC)
        .def("set_valve_curve", &MOCSolver::set_valve_curve, py::arg("id"), py::arg("curve"), VALVE_CURVE_DOC)
        .def("set_pump_suter_curve", &MOCSolver::set_pump_suter_curve, py::arg("id"), py::arg("curve"),
             SUTER_CURVE_DOC)
        .def(
            "run",
            [](MOCSolver& self, double total_time, double dt, double p_vapor_psi, double usf_tau, double k_bru,
               const py::object& cavitation_model, std::int32_t record_every, const py::object& record_nodes,
               const py::object& record_pipes, const py::object& record_series, const py::object& progress,
               double wave_speed_warning_pct) {
                // Has to come first: the steps below read the solver's network and grid while
                // another thread could be changing them. The lock is held here, but the thread
                // that is stepping does not hold it, so the lock alone gives no protection. Python
                // sees the exception as a RuntimeError.
                if (self.is_running()) throw SolverBusy("run() cannot be used while this solver runs in another thread");
                // Stays empty when the argument is None, which is passed on as "not given" and is
                // distinct from choosing LegacyClamp explicitly.
                std::optional<CavitationModel> model;
                if (!cavitation_model.is_none()) {
                    // Only a CavitationModel converts; an int or a name is the binding's cast
                    // error (RuntimeError), told in words a caller can act on.
                    if (!py::isinstance<CavitationModel>(cavitation_model)) {
                        // Formatted by Python's own str.format so that {!r} shows the argument as
                        // its repr: the string "DVCM" appears in quotes, which tells the user that
                        // a name was given where the enumeration member was wanted. Since the text
                        // is already a Python string, it is set directly and not sent through
                        // raise().
                        const py::str text = py::str("run() requires cavitation_model to be a CavitationModel "
                                                     "(LegacyClamp or DVCM) or None, got {!r} of type {}")
                                                 .format(cavitation_model, py::type::of(cavitation_model).attr("__name__"));
                        PyErr_SetObject(PyExc_RuntimeError, text.ptr());
                        throw py::error_already_set();
                    }
                    model = cavitation_model.cast<CavitationModel>();
                }
                // Each selection is a pair of a flag and a list: takeIds() returns true for None,
                // meaning everything (or the default series), and otherwise false with the names
                // filled in. This function checks only that they are strings; whether the ids
                // exist is left to the run.
                RecordOptions record;
                record.every = record_every;
                record.all_nodes = takeIds(record_nodes, "record_nodes", record.nodes);
                record.all_pipes = takeIds(record_pipes, "record_pipes", record.pipes);
                record.default_series = takeIds(record_series, "record_series", record.series);
                // Checked up front because the callable is first used from inside the stepping
                // loop, where a wrong argument would surface only after the run had started.
                if (!progress.is_none() && !PyCallable_Check(progress.ptr())) {
                    raise(PyExc_TypeError, "run() requires progress to be a callable taking (time, total_time) or None");
                }
                // The order of these three calls is deliberate: the wave-speed warning needs only
                // the pipes and dt and can stop the call early, whereas the cavity warning reads
                // values that exist once the run has filled the grid.
                warnOfDiscretisation(self, dt, wave_speed_warning_pct);
                py::dict result = runWithoutTheLock(self, total_time, dt, p_vapor_psi, usf_tau, k_bru, model, record, progress);
                warnOfLargeCavities(self);
                return result;
            },
            py::arg("total_time"), py::arg("dt") = 0.01, py::arg("p_vapor_psi") = -14.0, py::arg("usf_tau") = 0.5,
            py::arg("k_bru") = -1.0, py::arg("cavitation_model") = py::none(), py::kw_only(),
            py::arg("record_every") = 1, py::arg("record_nodes") = py::none(), py::arg("record_pipes") = py::none(),
            py::arg("record_series") = py::none(), py::arg("progress") = py::none(),
            py::arg("wave_speed_warning_pct") = 10.0, RUN_DOC)
        .def(
            "get_envelopes", [](MOCSolver& self) { return envelopesDict(self); }, ENVELOPES_DOC)
        .def(
            "_start_heads",
            [](const MOCSolver& self) {
                // Nodes and start heads are matched by position. Bounding the loop by both sizes
                // gives an empty dict while no start heads are stored, instead of reading past the
                // end. Should two nodes carry the same id, the later one's head would replace the
                // earlier one's.
                py::dict out;
                const SolverState& st = self.state;
                for (std::size_t k = 0; k < st.nodes.size() && k < st.start_heads.size(); ++k) {
                    out[py::str(st.nodes[k].input.id)] = st.start_heads[k];
                }
                return out;
            },
            "Node id -> the head (ft) the node recorded at the start of the last run: the steady state it "
            "started from. Empty before a run.")
        .def(
            "discretisation",
            [](const MOCSolver& self, double dt) { return discretisationDict(self.discretisation(dt)); },
            py::arg("dt") = 0.01, DISCRETISATION_DOC);

    // The dotted name supplies the class's __module__ and its name, so it has to agree with the
    // module's real name for tracebacks and imports to work. Deriving from UserWarning means that
    // filters set for UserWarning catch it too. The new reference goes into the static handle and
    // is not released, which keeps the class alive for the whole process.
    discretisationWarning() = PyErr_NewExceptionWithDoc(
        "_tavro_moc.DiscretisationWarning",
        "Warned by run() when the grid changes some pipes' wave speed by more than wave_speed_warning_pct.",
        PyExc_UserWarning, nullptr);
    m.def(
        "_choose_dt",
        [](const std::vector<PipeInput>& pipes, double dt_max, double tolerance_pct, std::optional<double> dt_min) {
            // The floor is worked out here and not in the core so that the value used can also be
            // returned as dt_min. Python speaks in per cent and the core in fractions: a
            // tolerance_pct of 5 goes in as 0.05, and a largest change of 0.032 comes out as 3.2.
            // Dropping one of the two conversions would leave input and output a factor of 100
            // apart.
            const double floor = dt_min.value_or(dt_max / DT_FLOOR_SHARE);
            const TimeStepChoice c = chooseTimeStep(pipes, dt_max, tolerance_pct / 100.0, floor);
            py::dict out;
            out["dt"] = c.dt;
            out["dt_min"] = floor;
            out["fits"] = c.fits;
            out["tolerance_pct"] = tolerance_pct;
            out["largest_change_pct"] = 100.0 * c.largest_change;
            out["largest_change_pipe"] = c.largest_change_pipe;
            out["governing_pipe"] = c.governing_pipe;
            out["governing_reaches"] = c.governing_reaches;
            out["short_pipes"] = c.short_pipes;
            out["short_largest_change_pct"] = 100.0 * c.short_largest_change;
            return out;
        },
        py::arg("pipes"), py::arg("dt_max"), py::arg("tolerance_pct") = 100.0 * DEFAULT_WAVE_SPEED_TOLERANCE,
        py::arg("dt_min") = py::none(), CHOOSE_DT_DOC);
    // Takes a single record, so the wave speed of a pipe can be asked for without building a
    // solver or choosing a time step.
    m.def(
        "_free_wave_speed", [](const PipeInput& pipe) { return freeWaveSpeed(pipe); }, py::arg("pipe"),
        "The wave speed (ft/s) a pipe asks for before the grid makes its reach count whole: its own "
        "wave_speed, else from its wall (Korteweg), else the rigid default.");
    // Constants of the core that the package reads rather than repeats.
    m.attr("_ATM_HEAD_FT") = py::float_(ATM_HEAD_FT);
    m.attr("_HW_COEFF") = py::float_(HW_COEFF);
    m.attr("_HW_FLOW_EXP") = py::float_(HW_FLOW_EXP);
    m.attr("_HW_DIAMETER_EXP") = py::float_(HW_DIAMETER_EXP);
    m.attr("_RIGID_WAVE_SPEED_FT_S") = py::float_(RIGID_WAVE_SPEED_FT_S);
    // The vocabularies of the records, in the core's order: node kinds, and the terms of rules.
    py::list kinds;
    // Walks the codes from 0 up to and including OutflowNode, so it needs the enumeration to be
    // without gaps and OutflowNode to be its last member. A kind added after it would be missing
    // from the tuple until this bound is moved. The position in the tuple equals the numeric code
    // of the kind.
    for (std::int32_t code = 0; code <= static_cast<std::int32_t>(NodeKind::OutflowNode); ++code) {
        kinds.append(py::str(nodeKindName(code)));
    }
    m.attr("_NODE_KINDS") = py::tuple(kinds);
    // A generic lambda, so it takes any container whose items convert to string_view. The text is
    // copied into a std::string and then into a Python string, and the result is a tuple so that
    // Python code cannot alter the list by accident.
    auto names = [](const auto& list) {
        py::list out;
        for (std::string_view name : list) out.append(py::str(std::string(name)));
        return py::tuple(out);
    };
    m.attr("_RULE_QUANTITIES") = names(QUANTITY_NAMES);
    m.attr("_RULE_CONDITIONS") = names(CONDITION_NAMES);
    m.attr("_RULE_ACTIONS") = names(ACTION_NAMES);
    m.attr("_MIN_FRICTION") = py::float_(MIN_FRICTION);
    m.attr("_MAX_FRICTION") = py::float_(MAX_FRICTION);
    m.def(
        "_valve_characteristic_curve",
        [](const std::string& name) {
            // "curve" is a valid value of valve_characteristic, yet its points belong to one
            // particular valve and not to the name, so it is turned away here together with
            // unknown names.
            if (name == "curve" || !isValveCharacteristicName(name)) {
                std::string names = valveCharacteristicNameList();
                // Cuts the text at its last ", ", which removes exactly one name. This depends on
                // 'curve' being the last entry of the list; a characteristic added after it would
                // be dropped from the message in its place.
                names = names.substr(0, names.rfind(", "));  // all but 'curve', which has no table
                throw InvalidInput("_valve_characteristic_curve() requires one of " + names + ", got '" + name + "'");
            }
            std::vector<std::pair<double, double>> points;
            for (const ValveCurvePoint& p : inherentValveCurve(name)) points.emplace_back(p.opening, p.ratio);
            // An empty table stands for the straight line. Two end points describe it fully, since
            // callers interpolate linearly between points: 50 % open gives a ratio of 0.5. Callers
            // thus get at least two points for every accepted name and need no special case.
            if (points.empty()) points = {{0.0, 0.0}, {100.0, 1.0}};  // linear
            return points;
        },
        py::arg("name"),
        "The (opening %, Cv ratio) points of a named valve characteristic (see NodeInput.valve_characteristic),\n"
        "linear in between.");
    {
        // The enclosing braces give this list a scope of its own; without them the name would
        // clash with the lambda called names above.
        py::list names;
        for (std::string_view name : VALVE_CHARACTERISTIC_NAMES) names.append(py::str(std::string(name)));
        m.attr("_VALVE_CHARACTERISTICS") = py::tuple(names);
        py::list pump_laws;
        for (std::string_view name : PUMP_CHARACTERISTIC_NAMES) pump_laws.append(py::str(std::string(name)));
        m.attr("_PUMP_CHARACTERISTICS") = py::tuple(pump_laws);
    }
    // These three have no leading underscore, unlike the constants above, which marks them as part
    // of the module's public face; renaming one would break user scripts and not just the package
    // around it.
    m.attr("G_FT_S2") = py::float_(G_FT_S2);
    m.attr("GPM_TO_CFS") = py::float_(GPM_TO_CFS);
    m.attr("PSI_TO_FT") = py::float_(PSI_TO_FT);
    // Storing the category as an attribute adds a second reference, held by the module, and lets
    // scripts name the class in warnings.filterwarnings(). Deleting the attribute would not
    // disturb the helper, which reads its own handle.
    m.attr("DiscretisationWarning") = discretisationWarning();
    // Created after the solver class is bound, which is early enough: the handle is read only when
    // a run gives the warning, and no run can begin before the import has finished.
    cavityWarning() = PyErr_NewExceptionWithDoc(
        "_tavro_moc.CavityWarning",
        "Warned by run() when a vapour cavity inside a pipe grows past a tenth of its reach's volume.",
        PyExc_UserWarning, nullptr);
    m.attr("CavityWarning") = cavityWarning();
}
