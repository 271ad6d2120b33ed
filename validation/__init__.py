"""Validation of the solver against independent truth: cases (validation.cases) and the report
that shows them (validation.report, run with `python -m validation`)."""
