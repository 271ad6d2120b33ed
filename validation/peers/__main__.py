"""python -m validation.peers [CASE ...]: tavro_moc against PTSNet, printed as the report's rows."""

import argparse
import sys

from validation.peers import scenarios, case_for
from validation.report import _number


def main() -> int:
    cases = [k for k in scenarios()["cases"] if not k.endswith("_1ms")]
    parser = argparse.ArgumentParser(description=__doc__.split(":")[1].strip())
    parser.add_argument("cases", nargs="*", help=f"default: {' '.join(cases)}")
    parser.add_argument("--no-fine", action="store_true", help="leave out tavro's run at dt 1 ms")
    args = parser.parse_args()
    unknown = sorted(set(args.cases) - set(cases))
    if unknown:
        parser.error(f"unknown cases {', '.join(unknown)}: choose from {', '.join(cases)}")
    for key in args.cases or cases:
        case = case_for(key, key.upper(), fine=not args.no_fine)
        print(f"== {case.title}")
        width = max(len(r.case) for r in case.rows)
        for r in case.rows:
            print(f"{'pass' if r.passed else 'FAIL'}  {r.case:<{width}}  {_number(r.measured)} {r.unit} "
                  f"(reference {_number(r.reference)}, {r.error}, {r.tolerance})")
        print()
    return 0


sys.exit(main())
