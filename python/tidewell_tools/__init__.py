"""The command-line tools around the tidewell module, one module each.

``replay`` streams a recording through a configuration chunk by chunk, exactly
as a live host would, and scores every pulse against the phase of the
recording measured offline with a zero-phase filter. ``live`` is that host: it
runs a configuration on a Lab Streaming Layer EEG stream and sends every pulse
as a timed LSL marker; ``play`` plays a recording as such a stream. What the
tools share lives beside them: recording readers (``recording``), the offline
phase (``phase``), chunked streaming (``stream``), the reports (``report``), the
engine's result keys (``keys``) and the command line (``cli``).
"""

from importlib.metadata import PackageNotFoundError, version

__all__ = ["ToolError", "__version__"]

# The version is written once, in CMakeLists.txt; the installed distribution carries it.
try:
    __version__ = version("tidewell")
except PackageNotFoundError:  # run from a source tree that was never installed
    __version__ = "unknown"


class ToolError(Exception):
    """A problem with the user's input, reported as one line without a traceback."""
