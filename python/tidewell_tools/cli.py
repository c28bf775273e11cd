"""What the command-line tools share: one line for a malformed command line, a bad input or a warning."""

from __future__ import annotations

import argparse
import math
import sys
from collections.abc import Callable

from tidewell_tools import ToolError


# The tool whose parser was built last: the one this process runs, which names warnings.
_prog = "tidewell"

# A stimulator or amplifier delays a pulse by milliseconds; ten seconds is no latency but a typing error.
MAX_LATENCY_MS = 10_000.0


class Parser(argparse.ArgumentParser):
    def __init__(self, *args, **kwargs):
        global _prog
        super().__init__(*args, **kwargs)
        _prog = self.prog

    def error(self, message):
        # One line, like every other input error of the tools, instead of usage plus error.
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def add_scoring_options(group, latency: bool = True) -> None:
    """The options of the offline phase scoring, alike in every tool that scores pulses."""
    group.add_argument("--phase-band", metavar=("LO", "HI"), nargs=2, type=float, default=[0.5, 2.0],
                       help="band of the offline zero-phase ground truth in Hz (default: 0.5 2)")
    group.add_argument("--target-deg", metavar="DEG", type=float, default=0.0,
                       help="target phase, 0 = positive peak (up-state), 180 = trough (default: 0)")
    if latency:
        group.add_argument("--latency-ms", metavar="MS", type=float, default=0.0,
                           help="latency the host's hardware adds to every pulse (default: 0)")


def warn(message: str) -> None:
    """One line on standard error about input that is read but looks wrong."""
    print(f"{_prog}: warning: {message}", file=sys.stderr, flush=True)


def check_latency_ms(value: float) -> float:
    """The one rule for --latency-ms in every tool: a delay, so not negative, and finite."""
    if not (math.isfinite(value) and 0.0 <= value <= MAX_LATENCY_MS):
        raise ToolError(f"--latency-ms must be a number of milliseconds from 0 to {MAX_LATENCY_MS:g}, got {value:g}")
    return value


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
