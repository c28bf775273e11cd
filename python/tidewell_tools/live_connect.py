"""Finding the EEG stream on Lab Streaming Layer and the channel to run on."""

from __future__ import annotations

import os
import socket
import time

from tidewell_tools import ToolError
from tidewell_tools.live_loop import say
from tidewell_tools.recording import channel_index, first_channel_note

MARKER_SOURCE_PREFIX = "tidewell-live:"
# How long to listen for the marker streams of other tidewell hosts before publishing.
OTHER_HOSTS_S = 0.5


def import_pylsl():
    try:
        import pylsl
    except ImportError as e:
        raise ToolError(f"pylsl is not installed ({e}); install it with 'pip install pylsl'")
    return pylsl


def _predicate(name: str | None, source_id: str | None) -> tuple[str, str]:
    def quote(v: str) -> str:
        if "'" in v:
            raise ToolError(f"stream names and source ids with a ' cannot be looked up: {v!r}")
        return f"'{v}'"

    parts, wanted = [], []
    if name is not None:
        parts.append(f"name={quote(name)}")
        wanted.append(f"named {name!r}")
    if source_id is not None:
        parts.append(f"source_id={quote(source_id)}")
        wanted.append(f"with source id {source_id!r}")
    if not parts:
        return "type='EEG'", "of type EEG"
    return " and ".join(parts), " and ".join(wanted)


def resolve(pylsl, name: str | None, source_id: str | None, timeout: float):
    predicate, wanted = _predicate(name, source_id)
    found = pylsl.resolve_bypred(predicate, 1, timeout)
    if found:
        return found[0]
    seen = pylsl.resolve_streams(1.0)
    listing = ", ".join(
        sorted(
            f"{s.name()!r} ({s.type()}, {s.channel_count()} ch, {s.nominal_srate():g} Hz, source id {s.source_id()!r})"
            for s in seen
        )
    )
    raise ToolError(
        f"no LSL stream {wanted} found within {timeout:g} s; "
        + (f"streams seen: {listing}" if seen else "no LSL streams seen at all (is the amplifier's LSL app running?)")
    )


def channel_labels(info) -> list[str]:
    labels = []
    ch = info.desc().child("channels").child("channel")
    while not ch.empty() and len(labels) < info.channel_count():
        labels.append(ch.child_value("label"))
        ch = ch.next_sibling()
    return labels


def pick_channel(info, wanted: str | None) -> tuple[int, str, list[str]]:
    """Index and label of the channel to run on, and notes for the summary."""
    count = info.channel_count()
    labels = channel_labels(info)
    labels += [""] * (count - len(labels))
    notes = [first_channel_note(labels[0] or 0, count)] if wanted is None and count > 1 else []
    index = channel_index(labels, wanted)
    if index is not None:
        return index, labels[index], notes
    named = ", ".join(repr(label) for label in labels if label)
    raise ToolError(
        f"channel {wanted!r} not found in stream {info.name()!r}, which has {count} channel(s)"
        + (f": {named}" if named else " without labels (give a 0-based index)")
    )


def marker_outlet(pylsl, name: str):
    """This host's marker outlet, with a source id of its own, and that id.

    Another tidewell host already publishing markers is worth a warning: a stimulus
    program that picks its marker stream by name may follow either of them.
    """
    others = pylsl.resolve_bypred(
        f"type='Markers' and starts-with(source_id,'{MARKER_SOURCE_PREFIX}')", 1, OTHER_HOSTS_S
    )
    for other in others:
        same = " of the same name" if other.name() == name else ""
        say(
            f"warning: another tidewell marker stream{same} is running: {other.name()!r} on {other.hostname()} "
            f"(source id {other.source_id()!r}); check that each listening program follows the right one",
            None,
        )
    source_id = f"{MARKER_SOURCE_PREFIX}{name}:{socket.gethostname()}:{os.getpid()}:{time.time_ns()}"
    info = pylsl.StreamInfo(name, "Markers", 1, pylsl.IRREGULAR_RATE, "string", source_id)
    return pylsl.StreamOutlet(info), source_id
