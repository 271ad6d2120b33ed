"""The validation report's cases as tests: every row that holds today must keep holding, and every
row that fails today is listed by name, so that a mend shows up here as a row to strike off."""

from __future__ import annotations

import pytest

from validation.cases import ALL_CASES

# Rows that fail against today's physics (unsteady friction, vapour cavities); see the report.
FAILING_TODAY = {
    "Surge-tank period, default unsteady friction",
    "Surge-tank upsurge above the tank, default unsteady friction",
    "Closed network volume balance, cavity cycle under DVCM (3000 GPM for 1 s)",
    "Energy audit, peak after an instant closure, default (k_bru = −1)",
    "Energy audit, largest mean over one period 4L/a, default (k_bru = −1)",
    "Energy audit, peak after an instant closure, fixed k_bru = 0.05",
    "Energy audit, largest mean over one period 4L/a, fixed k_bru = 0.05",
    "First surge, 1000 ft, default (k_bru = −1)",
    "First surge, 1000 ft, fixed k_bru = 0.05",
    "First surge, 3000 ft, default (k_bru = −1)",
    "First surge, 3000 ft, fixed k_bru = 0.05",
    "First surge, 6000 ft, default (k_bru = −1)",
    "First surge, 6000 ft, fixed k_bru = 0.05",
    "dt convergence of that swing, default (k_bru = −1)",
    "dt convergence of that swing, fixed k_bru = 0.05",
    "DVCM dead end: refill (collapse) time",
    "DVCM dead end: collapse spike",
    "DVCM heads differ from LegacyClamp's where a cavity forms",
}


@pytest.mark.parametrize("make", ALL_CASES, ids=[f.__name__.removeprefix("case_") for f in ALL_CASES])
def test_validation_case_rows_hold_against_independent_truth(make):
    rows = make().rows
    broken = [f"{r.case}: {r.measured:.4g} {r.unit} against {r.reference:.4g} ({r.tolerance})"
              for r in rows if not r.passed and r.case not in FAILING_TODAY]
    mended = [r.case for r in rows if r.passed and r.case in FAILING_TODAY]
    assert not broken, "rows that no longer hold:\n" + "\n".join(broken)
    assert not mended, "rows that now hold; strike them off FAILING_TODAY:\n" + "\n".join(mended)
