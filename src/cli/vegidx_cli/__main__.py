"""python -m vegidx_cli: the `vegidx` command."""
from vegidx_cli.cli import command

command()
