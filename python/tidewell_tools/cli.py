"""What the command-line tools share: one line for a malformed command line or a bad input."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Callable

from tidewell_tools import ToolError


class Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line, like every other input error of the tools, instead of usage plus error.
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def run_reporting_errors(prog: str, action: Callable[[], object]) -> int:
    """Runs a tool's work; an input problem becomes one line on standard error and exit status 1."""
    try:
        action()
    except ToolError as e:
        print(f"{prog}: error: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{prog}: interrupted", file=sys.stderr)
        return 130
    return 0
