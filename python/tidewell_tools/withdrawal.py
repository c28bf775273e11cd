"""Clicks withdrawn because the sleep gate closed after they were decided and before they were due.

A pulse is decided one horizon before it is due, on the samples up to its firing sample. A
glitch or an arousal that begins just after the firing closes the gate only some samples later
(a flat line after flat_ms, clipping or a movement once it passes the amplitude limit), and the
pulse would land in it. So a click that was to be sent is withheld with the reason
``gate_closed`` when the sleep gate that inhibits its trigger withholds on a sample after the
firing sample and at or before the click's due sample, and the host has that sample in hand
before the click is due:

- tidewell-live withdraws every marker still waiting in its scheduler when it processes such a
  sample (a marker already pushed stays sent);
- tidewell-replay takes a chunk's samples as in hand one horizon after the chunk's first sample
  and never before its last: the delay the horizon is chosen to cover (a chunk's length plus
  its arrival delay), so that its withdrawals predict a live run's. The rest of the firing's own
  chunk is always in hand, since the firing was decided on it.

Both apply the one rule ``closes``. A withdrawn click no longer counts towards max_pulses; its
train keeps its refractory period, as a missed one does.

Only sleep gates withdraw: they say on every sample whether stimulation must be withheld then.
Any other detector used for inhibition reports events, which block the sample they fall on only.
"""

from __future__ import annotations

import math
from pathlib import Path

import numpy as np

from tidewell_tools import keys


def inhibiting_gates(config_path: Path, processor) -> dict[str, str]:
    """For each trigger that the configuration file wires to a sleep gate, the gate's id."""
    import yaml

    gate_ids = {g.id for g in keys.gates(processor)}
    trigger_ids = {t.id for t in keys.components(processor, keys.TRIGGERS)}
    try:
        cfg = yaml.safe_load(Path(config_path).read_text(encoding="utf-8"))
    except (OSError, UnicodeDecodeError, yaml.YAMLError):
        return {}  # the engine, which built the processor, reads more than PyYAML
    triggers = ((cfg.get("triggers") or {}).get("pulse_triggers") or []) if isinstance(cfg, dict) else []
    found = {}
    for t in triggers:
        if not isinstance(t, dict) or t.get("id") is None:
            continue
        tid, gid = str(t["id"]), str(t.get("inhibition_detector_id") or "")
        if tid in trigger_ids and gid in gate_ids:
            found[tid] = gid
    return found


def closes(closed: np.ndarray, fire_index: int, until: float) -> bool:
    """Whether any of the sorted sample indices ``closed`` lies after ``fire_index`` and at or
    before ``until``."""
    if not until > fire_index:
        return False
    first = np.searchsorted(closed, fire_index, side="right")
    return bool(first < closed.size and closed[first] <= until)


class ReplayWithdrawal:
    """The clicks of a replay that a live host would withdraw."""

    def __init__(self, inhibited: dict[str, np.ndarray], chunk_samples: int, horizon_samples: float):
        # Per trigger, the samples on which its gate withheld.
        self._closed = {tid: np.flatnonzero(flags) for tid, flags in inhibited.items()}
        self._chunk = chunk_samples
        self._in_hand = max(float(horizon_samples), float(chunk_samples))

    def in_hand_until(self, fire_index: int, due: float) -> float:
        """The last sample the host has processed before a click due at ``due`` goes out."""
        c = self._chunk
        own_end = (fire_index // c + 1) * c - 1
        # Chunk j, from sample j c, is in hand at j c + in_hand, which must come before the due sample.
        later_end = math.ceil((due - self._in_hand) / c) * c - 1
        return min(due, max(own_end, later_end))

    def withdraws(self, trigger_id: str, fire_index: int, due: float) -> bool:
        closed = self._closed.get(trigger_id)
        if closed is None or not math.isfinite(due):
            return False
        return closes(closed, fire_index, self.in_hand_until(fire_index, due))
