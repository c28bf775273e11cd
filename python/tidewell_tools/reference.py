"""Re-referencing: the processed channel minus the mean of one or more reference channels.

Amplifiers record every channel against one reference; a sleep lab usually detects on a
derivation such as C3 against the contralateral mastoid, or against the mean of both
mastoids. The readers and the live loop both subtract it sample by sample, before the
processor sees a sample.
"""

from __future__ import annotations

from tidewell_tools import ToolError


def derivation(channel: str, reference: list[str]) -> str:
    """How a re-referenced channel is written: "C3 - M2", or "C3 - mean(M1, M2)"."""
    if not reference:
        return channel
    return f"{channel} - {reference[0] if len(reference) == 1 else 'mean(' + ', '.join(reference) + ')'}"


def parse_reference(text: str | None) -> list[str] | None:
    """The channels of --reference CH[,CH...], as labels or indices."""
    if text is None:
        return None
    names = [part.strip() for part in text.split(",")]
    if not all(names):
        raise ToolError(f"--reference must name channels separated by commas, got {text!r}")
    if len(set(names)) != len(names):
        raise ToolError(f"--reference names a channel twice: {text!r}")
    return names


def check_reference(channel: int, reference: list[int], shown: str, where: str) -> None:
    """A derivation must not subtract the channel (``shown`` as its label) from itself or count a reference twice."""
    if channel in reference:
        raise ToolError(f"--reference {shown!r} is the --channel itself {where}")
    if len(set(reference)) != len(reference):
        raise ToolError(f"--reference names one channel twice {where}")
