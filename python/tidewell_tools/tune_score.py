"""Replaying one candidate configuration and scoring its pulses on one part of a recording."""

from __future__ import annotations

import tempfile
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from tidewell_tools import keys
from tidewell_tools.phase import GroundTruth, phase_stats, timing_errors_ms, wrap_deg
from tidewell_tools.tune_split import Night, Part

WITHIN_DEG = 45.0


def load_candidate(config_text: str):
    """Builds a processor from a configuration text the way every host does: from a file."""
    from tidewell_tools import stream

    with tempfile.TemporaryDirectory(prefix="tidewell-tune-") as d:
        path = Path(d) / "config.yaml"
        path.write_text(config_text, encoding="utf-8")
        return stream.load_processor(path)


def trigger_indices(processor, samples: np.ndarray, chunk_samples: int) -> np.ndarray:
    """The due sample of every firing, in firing order.

    The search runs the engine in blocks of whole chunks, as the replay tool does after its
    timed chunks: every sample's results are those of a replay in chunk-sized calls.
    """
    from tidewell_tools.stream import run_blocks

    triggers = keys.components(processor, keys.TRIGGERS)
    fired, due = [], []
    for start, columns, _ in run_blocks(processor, samples, chunk_samples):
        for t in triggers:
            column = columns.get(t.key(keys.TRIGGERED))
            if column is not None:
                at = np.flatnonzero(column > 0.0)
                if at.size:
                    fired.append(start + at)
                    due.append(t.column(columns, keys.TRIGGER_INDEX, column.size)[at])
    if not fired:
        return np.empty(0)
    order = np.argsort(np.concatenate(fired), kind="stable")
    return np.concatenate(due)[order]


@dataclass
class Tally:
    """The pulses of one run that fall in one part of one recording."""

    pulses: int  # firings whose due sample lies in the part
    minutes: float  # length of the part
    phase_deg: np.ndarray  # offline phase of each of those pulses
    timing_ms: np.ndarray | None = None  # distance to the nearest target crossing, + late


def tally(
    due: np.ndarray, truth: GroundTruth, mask: np.ndarray, latency_ms: float, target_crossings: np.ndarray | None = None
) -> Tally:
    fs = truth.fs
    inside = (due >= 0) & (due < mask.size)
    due = due[inside]
    due = due[mask[due.astype(np.int64)]]
    positions = due + latency_ms / 1000.0 * fs
    timing = None if target_crossings is None else timing_errors_ms(positions, target_crossings, fs)
    return Tally(
        pulses=int(due.size),
        minutes=float(mask.sum()) / fs / 60.0,
        phase_deg=np.degrees(truth.phase_at(positions)),
        timing_ms=timing,
    )


def evaluate(config_text: str, part: Part, chunk_samples: int, latency_ms: float) -> Tally:
    """One search task: a candidate replayed over the search part of one recording."""
    processor = load_candidate(config_text)
    return tally(trigger_indices(processor, part.samples, chunk_samples), part.truth, part.mask, latency_ms)


def figures(tallies: list[Tally], target_deg: float) -> dict:
    """Pooled figures of several parts: every pulse counts once, minutes add up."""
    pulses = sum(t.pulses for t in tallies)
    minutes = sum(t.minutes for t in tallies)
    phase = np.concatenate([t.phase_deg for t in tallies]) if tallies else np.empty(0)
    stats = phase_stats(phase, target_deg)
    err = np.abs(wrap_deg(phase[np.isfinite(phase)] - target_deg))
    return {
        "minutes": minutes,
        "pulses": pulses,
        "per_minute": pulses / minutes if minutes > 0 else 0.0,
        "scored": stats.n,
        "within_45": int(np.sum(err <= WITHIN_DEG)),
        "resultant_length": stats.resultant_length,
        "mean_error_deg": stats.mean_error_deg,
        "circular_sd_deg": stats.circular_sd_deg,
        "within_45_share": stats.within_45,
        "within_90_share": stats.within_90,
    }


def assess(text: str, night: Night, chunk_samples: int, latency_ms: float) -> dict[str, Tally]:
    """A configuration replayed over a whole recording, as a night would run, scored on each part."""
    due = trigger_indices(load_candidate(text), night.rec.samples, chunk_samples)
    return {
        part: tally(due, night.truth, mask, latency_ms)
        for part, mask in (("calibration", night.calibration), ("held_back", night.held_back))
    }


def host_delay_ms(tallies: list[Tally]) -> float | None:
    """The delay that moves the mean pulse onto the target (negative: the pulses are late)."""
    t = np.concatenate([x.timing_ms for x in tallies])
    t = t[np.isfinite(t)]
    return -float(t.mean()) if t.size else None
