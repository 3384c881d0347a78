"""python -m trelix_engine: the same as the trelix command."""

import sys

from .cli import main

sys.exit(main())
