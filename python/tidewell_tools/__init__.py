"""The command-line tools around the tidewell module, one module each.

``replay`` streams a recording through a configuration chunk by chunk, exactly
as a live host would, and scores every pulse against the phase of the
recording measured offline with a zero-phase filter. ``live`` is that host: it
runs a configuration on a Lab Streaming Layer EEG stream and sends every pulse
as a timed LSL marker; ``play`` plays a recording as such a stream. What the
tools share lives beside them: recording readers (``recording``), the offline
phase (``phase``), chunked streaming (``stream``) and the reports (``report``).
"""

__all__ = ["ToolError", "__version__"]

__version__ = "0.1.0"


class ToolError(Exception):
    """A problem with the user's input, reported as one line without a traceback."""
