"""python -m vegidx_cli: the `vegidx` command."""
import sys

from vegidx_cli.cli import main

sys.exit(main())
