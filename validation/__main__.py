"""python -m validation: run the validation cases and write the report."""

import sys

from validation.report import main

sys.exit(main())
