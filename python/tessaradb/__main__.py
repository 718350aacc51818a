"""`python -m tessaradb`: the command line (tessaradb.cli)."""

from tessaradb.cli import main

main(prog_name="tessaradb")
