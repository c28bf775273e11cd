"""The engine's result keys, spelled in this one module of the tools.

Every key is ``<category>:<component id>:<name>``. Which components a processor runs and
which keys each of them writes, the processor says itself (``components``); the tools take
every name from here and read each optional key with a default, so a component kind that
writes fewer keys than its siblings still passes through every tool.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

FILTERS, DETECTORS, TRIGGERS = "filters", "detectors", "triggers"

FILTERED = "filtered_sample"
# What every detector writes: the decision at the end of a wave, and with an accepted one
# the sample it predicts for the next up-state.
DETECTED = "detected"
PREDICTED = "predicted_next_maxima_index"
# What a detector may write beside those: the half-wave it accepted and its figures, or the
# phase it tracks on every sample.
WAVE_START = "wave_start_index"
WAVE_END = "wave_end_index"
PEAK_Z = "peak_z_score_amplitude"
SINUSOIDNESS = "sinusoidness"
PHASE = "phase_deg"
ENVELOPE = "envelope"
# Written on every sample by a sleep gate, and by no other kind: why it withholds, as bits.
# Its "detected" is then 1.0 on every sample on which it withholds stimulation, not the end
# of a wave.
GATE_REASONS = "reasons"
REASON_BITS = ((1, "arousal"), (2, "artefact"), (4, "not deep"), (8, "warming up"))
TRIGGERED = "triggered"
TRIGGER_INDEX = "trigger_index"


def result_key(category: str, component_id: str, name: str) -> str:
    return f"{category}:{component_id}:{name}"


@dataclass(frozen=True)
class Component:
    category: str
    kind: str
    id: str
    keys: tuple[str, ...]  # every key it may write, in the order it writes them

    def key(self, name: str) -> str:
        return result_key(self.category, self.id, name)

    def writes(self, name: str) -> bool:
        return self.key(name) in self.keys

    def column(self, columns: dict[str, np.ndarray], name: str, length: int) -> np.ndarray:
        """The column of one of its keys in a block of results; NaN where it wrote none."""
        found = columns.get(self.key(name))
        return np.full(length, np.nan) if found is None else found

    @property
    def is_gate(self) -> bool:
        return self.writes(GATE_REASONS)

    def value(self, row: dict[str, float], name: str) -> float:
        """One of its keys in one sample's results; NaN when it wrote none."""
        return row.get(self.key(name), math.nan)


def components(processor, category: str | None = None) -> list[Component]:
    """The processor's components of one category (or all), in the order they run."""
    found = [Component(c["category"], c["kind"], c["id"], tuple(c["keys"])) for c in processor.components]
    return [c for c in found if category is None or c.category == category]


def by_id(processor, category: str) -> list[Component]:
    """The components of one category in the order of their ids, the order of the tools' outputs."""
    return sorted(components(processor, category), key=lambda c: c.id)


def gates(processor) -> list[Component]:
    """The processor's sleep gates, in the order of their ids."""
    return [d for d in by_id(processor, DETECTORS) if d.is_gate]


def describe_reasons(reasons: float) -> str:
    """'open', or 'withheld (arousal, artefact)' for a value of a gate's reasons key."""
    code = int(reasons) if math.isfinite(reasons) else 0
    names = [name for bit, name in REASON_BITS if code & bit]
    return f"withheld ({', '.join(names)})" if names else "open"
