"""US customary or SI units at the package's edge.

The compiled solver takes and gives US customary units (ft, in, psi, GPM, ft/s). A Network, its
Results and a sweep work in either system: values given in SI are turned into US ones where they
enter the package, and results are turned back where they leave it. The factors are all here.

SI units: lengths, heads and elevations in m; pressures as a head of water in m (gauge); flows in
L/s; velocities and wave speeds in m/s; diameters and wall thicknesses in mm; areas in m^2;
volumes in m^3; the wall's Young's modulus in GPa; rotating inertia WR^2 in kg*m^2.

Each factor is exact where a definition fixes it (1 ft = 0.3048 m, 1 in = 25.4 mm, 1 lb =
0.45359237 kg, standard gravity 9.80665 m/s^2) and otherwise follows from the solver's own
constants, so that an SI network and its US twin are the same to rounding: a psi is the solver's
2.31 ft of water, 0.704088 m; a GPM is its 0.002228 ft^3/s, 0.0630899... L/s."""

from __future__ import annotations

import math
from typing import Literal

import _tavro_moc as _moc

__all__ = ["UNITS", "UnitSystem", "check_units", "factor", "from_us", "label", "suffix", "to_us"]

UnitSystem = Literal["US", "SI"]
UNITS: tuple[str, ...] = ("US", "SI")

_M_PER_FT = 0.3048
_M3_PER_FT3 = _M_PER_FT ** 3
# Pressure on a wall (Young's modulus) is no water column: one psi is a pound-force on a square
# inch, 0.45359237 kg * 9.80665 m/s^2 / (0.0254 m)^2 = 6894.757... Pa.
_PA_PER_PSI = 0.45359237 * 9.80665 / 0.0254 ** 2
_PRESSURE = _moc.PSI_TO_FT * _M_PER_FT           # m of water per psi, by the solver's 2.31 ft per psi
_FLOW = _moc.GPM_TO_CFS * _M3_PER_FT3 * 1000.0   # L/s per GPM, by the solver's 0.002228 ft^3/s per GPM

# Quantity -> (US unit, SI unit, SI value of one US unit).
QUANTITIES: dict[str, tuple[str, str, float]] = {
    "length": ("ft", "m", _M_PER_FT),
    "head": ("ft", "m", _M_PER_FT),
    "pressure": ("psi", "m", _PRESSURE),
    "flow": ("GPM", "L/s", _FLOW),
    "velocity": ("ft/s", "m/s", _M_PER_FT),
    "diameter": ("in", "mm", 25.4),
    "area": ("ft^2", "m^2", _M_PER_FT ** 2),
    "volume": ("ft^3", "m^3", _M3_PER_FT3),
    "modulus": ("psi", "GPa", _PA_PER_PSI * 1e-9),
    "inertia": ("lb*ft^2", "kg*m^2", 0.45359237 * _M_PER_FT ** 2),
    "emitter": ("GPM/psi^0.5", "L/s/m^0.5", _FLOW / math.sqrt(_PRESSURE)),
}

# The quantity of every field of the solver's records that has a unit of length, flow or force.
NODE_FIELDS: dict[str, str] = {
    "elevation": "length", "head": "head", "max_level": "length", "demand": "flow",
    "inertia_wr2": "inertia", "design_head": "head", "design_flow": "flow", "diameter": "diameter",
    "air_release_head": "head", "air_release_diameter": "diameter", "design_velocity": "velocity",
    "tank_area": "area", "gas_volume": "volume", "tank_volume": "volume",
    "emitter_coefficient": "emitter",
}
PIPE_FIELDS: dict[str, str] = {
    "length": "length", "diameter": "diameter", "flow_gpm": "flow", "wall_thickness": "diameter",
    "youngs_modulus": "modulus", "wave_speed": "velocity",
}
# A rule's values are in the unit of the quantity it watches ("level" is in % either way).
RULE_QUANTITIES: dict[str, str] = {"pressure": "pressure", "head": "head", "flow": "flow"}


def check_units(op: str, units: object) -> UnitSystem:
    """``units`` when it is "US" or "SI"; else a ValueError naming ``op`` and the value."""
    if units == "US":
        return "US"
    if units == "SI":
        return "SI"
    raise ValueError(f"{op}() needs units 'US' (ft, psi, GPM) or 'SI' (m, m of water, L/s), got {units!r}")


def factor(quantity: str, units: UnitSystem) -> float:
    """How many of ``units``'s unit of ``quantity`` make one US unit (1.0 for US)."""
    return 1.0 if units == "US" else QUANTITIES[quantity][2]


def label(quantity: str, units: UnitSystem) -> str:
    """The unit of ``quantity`` in ``units``: "ft", "m", "psi", "L/s", ..."""
    us, si, _ = QUANTITIES[quantity]
    return us if units == "US" else si


def to_us(quantity: str, value: float, units: UnitSystem) -> float:
    """A value of ``quantity`` given in ``units``, in US units."""
    return value if units == "US" else value / QUANTITIES[quantity][2]


def from_us(quantity: str, value: float, units: UnitSystem) -> float:
    """A value of ``quantity`` in US units, in ``units``."""
    return value if units == "US" else value * QUANTITIES[quantity][2]


def reverse_velocity_a_to_us(a: float, b: float, units: UnitSystem) -> float:
    """A check valve's A of V_R = A (dV/dt)^B, given in ``units``, in ft/s at 1 ft/s^2: with V in
    m/s and dV/dt in m/s^2, A_US = A_SI * 0.3048^(B - 1)."""
    return a if units == "US" else a * _M_PER_FT ** (b - 1.0)


def reverse_velocity_a_from_us(a: float, b: float, units: UnitSystem) -> float:
    """The inverse of reverse_velocity_a_to_us."""
    return a if units == "US" else a / _M_PER_FT ** (b - 1.0)


# How a column name carries the unit of its values: pressure_psi, head_ft, flow_gpm; pressure_m,
# head_m, flow_lps.
_SUFFIXES = {"US": {"head": "ft", "length": "ft", "pressure": "psi", "flow": "gpm", "volume": "ft3"},
             "SI": {"head": "m", "length": "m", "pressure": "m", "flow": "lps", "volume": "m3"}}


def suffix(quantity: str, units: UnitSystem) -> str:
    """The unit of ``quantity`` as a column name ends with it: "psi", "ft", "gpm"; "m", "lps"."""
    return _SUFFIXES[units][quantity]
