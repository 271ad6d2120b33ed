"""Valve characteristics: closures of a gate, a butterfly and a needle valve against a hand calculation from
their published curves, the steady state held at a partial opening under every characteristic,
a curve given point by point against the named one it copies, today's law kept by default, and
the curves and names refused."""

from __future__ import annotations

import math

import numpy as np
import pytest

import _tavro_moc as moc
from network import G, GPM_TO_CFS, Net
from tavro_moc import Network

# A reservoir feeding 4000 ft of 24-in pipe that ends in a valve discharging 5 ft below the
# reservoir; a Hazen-Williams C of 613 leaves 0.28 ft of friction at 3 ft/s.
RESERVOIR_FT = 400.0
VALVE_DROP_FT = 5.0
LENGTH_FT = 4000.0
DIAMETER_IN = 24.0
ROUGHNESS = 613.0
WAVE_SPEED = 4000.0
DT = 0.01
AREA = math.pi * (DIAMETER_IN / 24.0) ** 2
V0 = 3.0
Q0_GPM = V0 * AREA / GPM_TO_CFS
CLOSURE_S = 4.0

# Weisbach's loss coefficients of valves in a round pipe (Idelchik, Handbook of Hydraulic
# Resistance; the 5-60 degree butterfly values also in Streeter's table of minor losses), written
# out here on their own so that the hand calculation does not read the solver's tables.
GATE_LIFT_K = [(12.5, 97.8), (25.0, 17.0), (37.5, 5.52), (50.0, 2.06), (62.5, 0.81), (75.0, 0.26),
               (87.5, 0.07), (100.0, 0.0)]
BUTTERFLY_ANGLE_K = [(5, 0.24), (10, 0.52), (15, 0.90), (20, 1.54), (25, 2.51), (30, 3.91), (35, 6.22),
                     (40, 10.8), (45, 18.7), (50, 32.6), (55, 58.8), (60, 118.0), (65, 256.0), (70, 751.0)]


def needle_tau(opening: np.ndarray, half_angle_deg: float = 25.0) -> np.ndarray:
    """A conical needle in a round seat of diameter 1: the frustum's area between cone and seat
    edge, pi*x*sin(a)*(1 - x*sin(a)*cos(a)), over the seat's, pi/4; wide open at the lift where
    they are equal (found here by bisection)."""
    a = math.radians(half_angle_deg)

    def ratio(x: np.ndarray | float) -> np.ndarray | float:
        return 4.0 * x * math.sin(a) * (1.0 - x * math.sin(a) * math.cos(a))

    lo, hi = 0.0, 0.5 / (math.sin(a) * math.cos(a))  # the area is largest at hi
    for _ in range(100):
        lo, hi = ((lo + hi) / 2, hi) if ratio((lo + hi) / 2) < 1.0 else (lo, (lo + hi) / 2)
    return np.asarray(ratio(opening / 100.0 * lo))


def hand_tau_table(name: str) -> tuple[np.ndarray, np.ndarray]:
    """(opening %, tau) from the loss coefficients: tau = 1/sqrt(1 + K), shut at 0 % open; the
    needle's from its geometry."""
    if name == "needle":
        s = np.linspace(0.0, 100.0, 2001)
        return s, needle_tau(s)
    if name == "gate":
        points = [(0.0, 0.0)] + [(s, 1.0 / math.sqrt(1.0 + k)) for s, k in GATE_LIFT_K]
    else:
        points = ([(0.0, 0.0)] + [((90.0 - a) / 0.9, 1.0 / math.sqrt(1.0 + k)) for a, k in reversed(BUTTERFLY_ANGLE_K)]
                  + [(100.0, 1.0)])
    s, tau = zip(*points)
    return np.array(s), np.array(tau)


def hand_opening(name: str, tau0: float) -> float:
    s, tau = hand_tau_table(name)
    return float(np.interp(tau0, tau, s))


def hand_peak(name: str, h_valve0: float, h_out: float) -> float:
    """Highest head at the valve while it shuts linearly in CLOSURE_S from the opening that holds
    the steady flow, by Allievi's chain equations for a frictionless line from a reservoir at
    h_valve0: H(t) + B*Q(t) = 2*H_R - H(t - 2L/a) + B*Q(t - 2L/a), met at each instant by the
    orifice law H - h_out = K(tau)/(2g*A^2) * Q*|Q| with K = 1/tau^2 - 1."""
    q0 = V0 * AREA
    b = WAVE_SPEED / (G * AREA)
    k0 = 2 * G * (h_valve0 - h_out) / V0**2
    s0 = hand_opening(name, 1.0 / math.sqrt(1.0 + k0))
    s_tab, tau_tab = hand_tau_table(name)
    step = 0.001
    lag = round(2 * LENGTH_FT / WAVE_SPEED / step)
    n = round((CLOSURE_S + 3.0) / step)
    h = np.empty(n + 1)
    q = np.empty(n + 1)
    h[0], q[0] = h_valve0, q0
    for j in range(1, n + 1):
        past_h, past_q = (h[j - lag], q[j - lag]) if j >= lag else (h_valve0, q0)
        cp = 2 * h_valve0 - past_h + b * past_q
        s = s0 * max(0.0, 1.0 - j * step / CLOSURE_S)
        tau = float(np.interp(s, s_tab, tau_tab))
        if tau <= 0.0:
            q[j] = 0.0
        else:
            k = (1.0 / tau**2 - 1.0) / (2 * G * AREA**2)
            drive = cp - h_out
            q[j] = math.copysign((-b + math.sqrt(b * b + 4 * k * abs(drive))) / (2 * k), drive)
        h[j] = cp - b * q[j]
    return float(h.max())


def end_valve_line(characteristic: str, opening: float, loss_coeff_open: float = 0.0) -> tuple[Network, float, float]:
    """The reservoir-pipe-valve line in steady flow; returns the network, the steady head at the
    valve and the head it discharges into."""
    hf = 10.44 * LENGTH_FT * Q0_GPM**1.852 / (ROUGHNESS**1.852 * DIAMETER_IN**4.871)
    h_valve0 = RESERVOIR_FT - hf
    h_out = h_valve0 - VALVE_DROP_FT
    net = Network()
    net.add_node("R", "Tank", head=RESERVOIR_FT)
    net.add_node("V", "Valve", head=h_out, diameter=DIAMETER_IN, current_setting=opening,
                 valve_characteristic=characteristic, loss_coeff_open=loss_coeff_open)
    net.add_pipe("P", "R", "V", length=LENGTH_FT, diameter=DIAMETER_IN, roughness=ROUGHNESS, flow_gpm=Q0_GPM,
                 wave_speed=WAVE_SPEED)
    return net, h_valve0, h_out


def test_gate_butterfly_and_needle_closures_give_the_peaks_of_their_curves():
    peaks = {}
    for name in ("gate", "butterfly", "needle"):
        net, h_valve0, h_out = end_valve_line(name, 100.0)
        opening = net.steady_valve_opening("V", Q0_GPM, VALVE_DROP_FT)
        net.set("V", current_setting=opening)
        net.set_valve_schedule("V", [(0.0, opening), (CLOSURE_S, 0.0)])
        res = net.run(CLOSURE_S + 3.0, dt=DT, cavitation_model="legacy", k_bru=0.0)
        peak = float(np.max(res.raw["node_head"]["V"]))
        expected = hand_peak(name, h_valve0, h_out)
        # The needle's curve is its geometry sampled every 5 % of travel, within 0.2 % of it.
        assert opening == pytest.approx(hand_opening(name, 1.0 / math.sqrt(1.0 + 2 * G * VALVE_DROP_FT / V0**2)),
                                        rel=2e-3 if name == "needle" else 1e-6)
        assert peak - h_valve0 == pytest.approx(expected - h_valve0, rel=0.02), name
        peaks[name] = peak - h_valve0
    # The gate keeps its flow until late in its travel and so stops it faster at the end.
    assert peaks["gate"] > 1.2 * peaks["butterfly"]


@pytest.mark.parametrize(("characteristic", "loss_coeff_open"),
                         [("linear", 0.0), ("linear", 2.0), ("gate", 0.2), ("globe", 4.0), ("butterfly", 0.3),
                          ("ball", 0.0)])
def test_a_valve_at_its_steady_opening_holds_the_steady_state(characteristic, loss_coeff_open):
    net, h_valve0, _ = end_valve_line(characteristic, 100.0, loss_coeff_open)
    opening = net.steady_valve_opening("V", Q0_GPM, VALVE_DROP_FT)
    assert 0.0 < opening < 100.0
    net.set("V", current_setting=opening)
    res = net.run(1.0, dt=DT, cavitation_model="legacy", k_bru=0.0)
    np.testing.assert_allclose(res.raw["node_head"]["V"], h_valve0, atol=1e-6)
    np.testing.assert_allclose(res.raw["pipe_flow_gpm"]["P"], Q0_GPM, rtol=1e-7)


def closing_line(characteristic: str, curve: list | None = None, loss_coeff_open: float = 0.0) -> dict:
    """The raw module's line closed from 60 % in 2 s, its valve of the given characteristic."""
    net = Net()
    net.node("R", "Tank", head=RESERVOIR_FT)
    net.node("V", "Valve", head=RESERVOIR_FT - 10.0, diameter=DIAMETER_IN, current_setting=60.0,
             valve_characteristic=characteristic, loss_coeff_open=loss_coeff_open)
    net.pipe("P", "R", "V", length=LENGTH_FT, diameter=DIAMETER_IN, roughness=ROUGHNESS, flow_gpm=Q0_GPM,
             wave_speed=WAVE_SPEED)
    if curve is not None:
        net.solver.set_valve_curve("V", curve)
    net.solver.set_valve_schedule("V", [(0.0, 60.0), (2.0, 0.0)])
    return net.run(4.0, dt=DT, k_bru=0.0)


@pytest.mark.parametrize("name", ["linear", "gate", "globe", "butterfly", "ball", "needle"])
def test_a_curve_given_point_by_point_runs_as_the_named_characteristic(name):
    named = closing_line(name, loss_coeff_open=0.5)
    copied = closing_line("curve", moc._valve_characteristic_curve(name), loss_coeff_open=0.5)
    np.testing.assert_array_equal(copied["node_head"]["V"], named["node_head"]["V"])
    np.testing.assert_array_equal(copied["pipe_flow_gpm"]["P"], named["pipe_flow_gpm"]["P"])


def test_the_default_characteristic_is_the_linear_opening_law():
    default = closing_line("")
    linear = closing_line("linear")
    np.testing.assert_array_equal(linear["node_head"]["V"], default["node_head"]["V"])
    # The opening law K = (100/s)^2 - 1 as a curve of its own gives the same run to rounding.
    as_curve = closing_line("curve", [(0.0, 0.0), (100.0, 1.0)])
    np.testing.assert_allclose(as_curve["node_head"]["V"], default["node_head"]["V"], rtol=1e-12)
    # A characteristic changes the run.
    gate = closing_line("gate")
    assert np.max(np.abs(gate["node_head"]["V"] - default["node_head"]["V"])) > 10.0


@pytest.mark.parametrize(("curve", "message"), [
    ([(100.0, 1.0)], "set_valve_curve() requires at least two (opening %, Cv ratio) points for valve 'V', got 1"),
    ([(0.0, 0.0), (50.0, 0.2), (50.0, 0.3), (100.0, 1.0)],
     "set_valve_curve() requires strictly increasing openings, but entries 1 and 2 of the curve for valve 'V' are "
     "50 and 50 %"),
    ([(-5.0, 0.0), (100.0, 1.0)],
     "set_valve_curve() requires openings from 0 to 100 %, but entry 0 of the curve for valve 'V' is (-5, 0)"),
    ([(0.0, 0.0), (50.0, 1.5), (100.0, 1.0)],
     "set_valve_curve() requires Cv ratios from 0 to 1, but entry 1 of the curve for valve 'V' is (50, 1.5)"),
    ([(0.0, 0.0), (50.0, float("nan")), (100.0, 1.0)],
     "set_valve_curve() requires Cv ratios from 0 to 1, but entry 1 of the curve for valve 'V' is (50, nan)"),
    ([(0.0, 0.0), (50.0, 0.6), (80.0, 0.4), (100.0, 1.0)],
     "set_valve_curve() requires Cv ratios that do not fall as the valve opens, but entries 1 and 2 of the curve "
     "for valve 'V' are 0.6 and 0.4"),
    ([(0.0, 0.0), (90.0, 1.0)],
     "set_valve_curve() requires the curve for valve 'V' to end at the wide-open valve, (100, 1), got (90, 1)"),
    ([(0.0, 0.0), (100.0, 0.8)],
     "set_valve_curve() requires the curve for valve 'V' to end at the wide-open valve, (100, 1), got (100, 0.8)"),
])
def test_bad_curves_are_refused_naming_the_valve(curve, message):
    net = Net()
    net.node("V", "Valve")
    with pytest.raises(ValueError) as err:
        net.solver.set_valve_curve("V", curve)
    assert str(err.value) == message
    package = Network()
    package.add_node("V", "Valve")
    with pytest.raises(ValueError, match="for valve 'V'"):
        package.set_valve_curve("V", curve)


def test_characteristics_that_cannot_run_are_refused_naming_the_valve():
    names = "'linear', 'gate', 'globe', 'butterfly', 'ball', 'needle', 'curve'"
    cases = [
        (dict(valve_characteristic="Butterfly"), None,
         f"run() requires valve_characteristic to be one of {names} for valve 'V', got 'Butterfly'"),
        (dict(valve_characteristic="curve"), None,
         "run() requires a curve for valve 'V', whose valve_characteristic is 'curve': give it with set_valve_curve()"),
        (dict(valve_characteristic="gate"), [(0.0, 0.0), (100.0, 1.0)],
         "run() requires valve_characteristic 'curve' for valve 'V', which has a curve from set_valve_curve(), got "
         "'gate'"),
        (dict(loss_coeff_open=-0.5), None, "run() requires a non-negative loss_coeff_open for valve 'V', got -0.5"),
    ]
    for fields, curve, message in cases:
        net = Net()
        net.node("R", "Tank")
        net.node("V", "Valve", **fields)
        net.pipe("P", "R", "V")
        if curve:
            net.solver.set_valve_curve("V", curve)
        with pytest.raises(ValueError) as err:
            net.run(0.1)
        assert str(err.value) == message
    with pytest.raises(ValueError, match="set_valve_curve\\(\\) requires a Valve node, got 'R' of type 'Tank'"):
        net.solver.set_valve_curve("R", [(0.0, 0.0), (100.0, 1.0)])
    package = Network()
    with pytest.raises(ValueError, match="valve 'V' the valve_characteristic 'Butterfly' \\(did you mean 'butterfly'"):
        package.add_node("V", "Valve", valve_characteristic="Butterfly")


def test_a_scenario_gives_a_valve_its_characteristic_and_curve():
    from tavro_moc.scenario import ScenarioError, parse_scenario

    net, _, _ = end_valve_line("", 40.0)
    parse_scenario('[[valve]]\nid = "V"\nloss_coeff_open = 0.3\ncurve = [[0.0, 0.0], [50.0, 0.2], [100.0, 1.0]]\n'
                   'close = [1.0, 3.0]\n', "s.toml").apply(net)
    assert net.nodes["V"].get("valve_characteristic") == "curve"
    assert net.nodes["V"].get("loss_coeff_open") == 0.3
    assert net.valve_curve("V") == [(0.0, 0.0), (50.0, 0.2), (100.0, 1.0)]
    assert net.schedules["valve"]["V"] == [(1.0, 40.0), (3.0, 0.0)]
    parse_scenario('[[valve]]\nid = "V"\ncharacteristic = "butterfly"\n', "s.toml").apply(net)
    assert net.nodes["V"].get("valve_characteristic") == "butterfly"
    with pytest.raises(ScenarioError, match="s.toml line 3: \\[\\[valve\\]\\] #1, key 'curve': a curve needs "
                                            "characteristic = \"curve\", got 'gate'"):
        parse_scenario('[[valve]]\nid = "V"\ncurve = [[0.0, 0.0], [100.0, 1.0]]\ncharacteristic = "gate"\n',
                       "s.toml")
    with pytest.raises(ScenarioError, match="s.toml line 3: \\[\\[valve\\]\\] #1, key 'characteristic': .*"
                                            "valve_characteristic 'gates' \\(did you mean 'gate'"):
        parse_scenario('[[valve]]\nid = "V"\ncharacteristic = "gates"\n', "s.toml").apply(net)
