"""The validation report's cases as tests: every row of the report holds against its independent
truth (closed forms, ODEs integrated apart from the solver, conservation, the textbook
characteristics with vapour cavities, and the hillside job settling as the time step halves)."""

from __future__ import annotations

import pytest

from validation.cases import ALL_CASES


@pytest.mark.parametrize("make", ALL_CASES, ids=[f.__name__.removeprefix("case_") for f in ALL_CASES])
def test_validation_case_rows_hold_against_independent_truth(make):
    broken = [f"{r.case}: {r.measured:.4g} {r.unit} against {r.reference:.4g} ({r.tolerance})"
              for r in make().rows if not r.passed]
    assert not broken, "rows that no longer hold:\n" + "\n".join(broken)
