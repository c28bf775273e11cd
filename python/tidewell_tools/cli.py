"""What the command-line tools share: their common options, and one line on standard error
for a malformed command line, a bad input, a failure, a warning or a note."""

from __future__ import annotations

import argparse
import logging
import math
import os
import sys
from collections.abc import Callable
from pathlib import Path

from tidewell_tools import ToolError, __version__

# A stimulator or amplifier delays a pulse by milliseconds; ten seconds is no latency but a typing error.
MAX_LATENCY_MS = 10_000.0

log = logging.getLogger("tidewell_tools")


class _ToolLines(logging.Handler):
    """Every message as one line, "<tool>: <level>: <message>" (notes and an interruption
    without a level), on whatever standard error is at the time."""

    def __init__(self):
        super().__init__()
        self.prog = "tidewell"

    def emit(self, record: logging.LogRecord) -> None:
        try:
            bare = record.levelno == logging.INFO or getattr(record, "bare", False)
            level = "" if bare else f"{record.levelname.lower()}: "
            sys.stderr.write(f"{self.prog}: {level}{record.getMessage()}\n")
            sys.stderr.flush()
        except Exception:
            self.handleError(record)


_lines = _ToolLines()
log.addHandler(_lines)
log.setLevel(logging.INFO)
log.propagate = False


class Parser(argparse.ArgumentParser):
    """A tool's parser: --verbose, --quiet and --version beside its own options; the tool it
    builds names every message of this process."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        _lines.prog = self.prog
        talk = self.add_mutually_exclusive_group()
        talk.add_argument("-v", "--verbose", action="store_true", help="say more about what the tool does")
        talk.add_argument("-q", "--quiet", action="store_true", help="say nothing but warnings and errors")
        self.add_argument("--version", action="version", version=f"%(prog)s {__version__}")

    def parse_args(self, args=None, namespace=None):
        parsed = super().parse_args(args, namespace)
        log.setLevel(logging.DEBUG if parsed.verbose else logging.WARNING if parsed.quiet else logging.INFO)
        return parsed

    def error(self, message):
        # One line, like every other input error of the tools, instead of usage plus error.
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def add_scoring_options(group, latency: bool = True) -> None:
    """The options of the offline phase scoring, alike in every tool that scores pulses."""
    group.add_argument(
        "--phase-band",
        metavar=("LO", "HI"),
        nargs=2,
        type=float,
        default=[0.5, 2.0],
        help="band of the offline zero-phase ground truth in Hz (default: 0.5 2)",
    )
    group.add_argument(
        "--target-deg",
        metavar="DEG",
        type=float,
        default=0.0,
        help="target phase, 0 = positive peak (up-state), 180 = trough (default: 0)",
    )
    if latency:
        group.add_argument(
            "--latency-ms",
            metavar="MS",
            type=float,
            default=0.0,
            help="latency the host's hardware adds to every pulse (default: 0)",
        )


def add_chunk_ms_option(p) -> None:
    p.add_argument(
        "--chunk-ms",
        metavar="MS",
        type=float,
        default=20.0,
        help="length of each chunk handed to run_chunk (default: 20)",
    )


def add_reference_option(p) -> None:
    p.add_argument(
        "--reference",
        metavar="CH[,CH...]",
        help="subtract the mean of these channels (labels or 0-based indices) from --channel, sample by sample",
    )


def add_stages_option(group) -> None:
    group.add_argument(
        "--stages",
        metavar="LIST",
        help="comma-separated stages to score, from W, N1, N2, N3, R (S3/S4 count as N3); "
        "needs --hypnogram (default: N3)",
    )


def add_run_folder_option(p, default_parent: str) -> None:
    """--out of a tool whose every run takes a folder of its own."""
    p.add_argument(
        "--out",
        metavar="DIR",
        type=Path,
        help=f"output folder, new or empty (default: a new folder in {default_parent}/ named after the "
        "time the run starts)",
    )


def warn(message: str) -> None:
    """One line on standard error about input that is read but looks wrong."""
    log.warning(message)


def check_latency_ms(value: float) -> float:
    """The one rule for --latency-ms in every tool: a delay, so not negative, and finite."""
    if not (math.isfinite(value) and 0.0 <= value <= MAX_LATENCY_MS):
        raise ToolError(f"--latency-ms must be a number of milliseconds from 0 to {MAX_LATENCY_MS:g}, got {value:g}")
    return value


def scored_stages(stages: str | None, hypnogram) -> tuple[str, ...]:
    """The sleep stages whose pulses are scored (default N3); --stages needs a hypnogram."""
    from tidewell_tools.hypnogram import parse_stages

    if stages is not None and not hypnogram:
        raise ToolError("--stages needs --hypnogram: without one every sample is scored")
    return parse_stages("N3" if stages is None else stages)


class Interrupted(ToolError):
    """Ctrl-C that a tool handled itself, saying what it kept: one line and exit status 130."""


def run_reporting_errors(prog: str, action: Callable[[], object]) -> int:
    """Runs a tool's work and turns whatever ends it into one line on standard error.

    Exit status 0 when it is done, 1 when it could not be done (a bad input, no memory, a
    bug), 130 on Ctrl-C.
    """
    _lines.prog = prog
    try:
        action()
    except Interrupted as e:
        log.warning(f"interrupted {e}", extra={"bare": True})
        return 130
    except ToolError as e:
        log.error(e)
    except MemoryError:
        log.error("out of memory; try a shorter recording or one channel at a lower rate")
    except KeyboardInterrupt:
        log.warning("interrupted", extra={"bare": True})
        return 130
    except BrokenPipeError:
        # The reader of standard output went away (as with "| head"); nothing is left to
        # say, and the interpreter must not fail again flushing at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    except Exception as e:  # a bug, still one line; the tests require that this never happens
        from tidewell_tools.recording import one_line

        log.error(f"internal error, please report it: {type(e).__name__}: {one_line(e)}")
    else:
        return 0
    return 1
