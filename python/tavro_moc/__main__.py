"""python -m tavro_moc: the tavro-moc command line."""

import sys

from tavro_moc.cli import main

sys.exit(main())
