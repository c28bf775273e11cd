"""Offline replay of recordings through a tidewell configuration.

A lab tunes a configuration before it trusts it in a live experiment: the
recording is streamed through ``tidewell.PySignalProcessor.run_chunk`` chunk by
chunk, exactly as a live host would, and every pulse is scored against the
phase of the recording measured offline with a zero-phase filter.
"""

__all__ = ["ReplayError", "__version__"]

__version__ = "0.1.0"


class ReplayError(Exception):
    """A problem with the user's input, reported as one line without a traceback."""
