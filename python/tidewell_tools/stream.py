"""Streaming a recording through a processor chunk by chunk, as a live host would."""

from __future__ import annotations

import math
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from tidewell_tools import ToolError, keys
from tidewell_tools.live_horizon import phase_horizons
from tidewell_tools.withdrawal import ReplayWithdrawal, inhibiting_gates

# Below this length a progress bar would only flash by.
PROGRESS_MIN_S = 10.0


def import_engine():
    try:
        import tidewell
    except ImportError as e:
        raise ToolError(f"the tidewell extension module is not installed ({e}); install it with 'pip install .'")
    return tidewell


def load_processor(config_path: Path):
    tidewell = import_engine()
    try:
        return tidewell.PySignalProcessor.from_config_file(str(config_path))
    except ValueError as e:
        raise ToolError(f"bad config {config_path}: {e}")


def processor_fs(processor, config_path: Path) -> float:
    """The processor's sampling rate, which every conversion between samples and time uses."""
    fs = processor.fs
    if not (math.isfinite(fs) and fs > 0):
        raise ToolError(f"bad config {config_path}: processor.fs must be a positive number of Hz")
    return fs


@dataclass
class Firing:
    fire_index: int
    trigger_id: str
    trigger_index: float  # NaN when the trigger wrote none
    detector_id: str = ""
    wave_start_index: float = math.nan
    wave_end_index: float = math.nan
    peak_z_score_amplitude: float = math.nan
    sinusoidness: float = math.nan


@dataclass
class Detection:
    detector_id: str
    wave_start_index: int | None  # None for a phase-tracking detector, which reports no half-wave
    wave_end_index: int | None
    predicted_next_maxima_index: int | None  # None when the detector wrote no prediction


@dataclass
class ReplayResult:
    chunk_samples: int
    n_chunks: int
    filters: dict[str, np.ndarray]  # the engine's causal filter outputs
    phases: dict[str, np.ndarray]  # the tracked phase (deg) of each phase-tracking detector
    detector_ids: list[str]
    trigger_ids: list[str]
    firings: list[Firing]
    detections: list[Detection]
    waves_ended: int
    gates: dict[str, np.ndarray]  # per sleep gate, True on every sample on which it withheld stimulation
    non_finite: int  # samples of the recording that are NaN or infinite
    chunk_ns: np.ndarray  # time spent in each timed run_chunk call
    processing_s: float  # time spent in the engine over the whole recording
    wall_s: float
    # The clicks a live host would withdraw because the sleep gate closed before they were due.
    withdrawal: ReplayWithdrawal | None = None


def check_chunk_ms(chunk_ms: float, most: float = math.inf) -> float:
    if not (math.isfinite(chunk_ms) and 0 < chunk_ms <= most):
        bound = f" up to {most:g}" if math.isfinite(most) else ""
        raise ToolError(f"--chunk-ms must be a positive number of milliseconds{bound}, got {chunk_ms:g}")
    return chunk_ms


def chunk_length(chunk_ms: float, fs: float) -> int:
    check_chunk_ms(chunk_ms)
    return max(1, int(round(chunk_ms / 1000.0 * fs)))


# The first chunks go through run_chunk one at a time, exactly as a live host calls it, and
# each call is timed: that is the latency the library adds to a lab's loop. A minute of 20-ms
# chunks gives a stable median, p99 and maximum.
TIMED_CHUNKS = 3000

# Samples per engine call for the rest: whole chunks adding up to about 4096 samples, where
# the columns of a call still sit in the cache. The engine runs sample by sample and carries
# all of its state from call to call, so every sample's results are those of a replay in
# chunk-sized calls; only the number of calls differs.
CALL_SAMPLES = 4096


def _rows_to_columns(rows: list[dict]) -> dict[str, np.ndarray]:
    """run_chunk's per-sample dicts as run_chunk_columns returns them: NaN where unwritten."""
    keys = dict.fromkeys(k for r in rows for k in r)
    return {k: np.array([r.get(k, math.nan) for r in rows], dtype=np.float64) for k in keys}


def run_blocks(processor, samples: np.ndarray, chunk_samples: int, timed_chunks: int = 0):
    """Yields (first sample, columns, engine ns) for consecutive blocks of the recording.

    The first ``timed_chunks`` chunks come one per block through run_chunk; the rest in
    blocks of whole chunks through run_chunk_columns.
    """
    clock = time.perf_counter_ns
    n = len(samples)
    timed_end = min(n, timed_chunks * chunk_samples)
    for start in range(0, timed_end, chunk_samples):
        data = samples[start : min(start + chunk_samples, timed_end)].tolist()
        t0 = clock()
        rows, _ = processor.run_chunk(data)
        elapsed = clock() - t0
        yield start, _rows_to_columns(rows), elapsed
    block = chunk_samples * max(1, CALL_SAMPLES // chunk_samples)
    for start in range(timed_end, n, block):
        t0 = clock()
        columns, _ = processor.run_chunk_columns(samples[start : start + block])
        yield start, columns, clock() - t0


def replay(
    processor,
    samples: np.ndarray,
    chunk_samples: int,
    progress: bool | None = None,
    fs: float = 0.0,
    config_path: Path | None = None,
) -> ReplayResult:
    """Runs the recording through the processor. With the ``config_path`` it was built from, the
    result also says which clicks a live host would withdraw as the sleep gate closes."""
    n = len(samples)
    samples = np.ascontiguousarray(samples, dtype=np.float64)
    if progress is None:
        progress = sys.stderr.isatty() and fs > 0 and n / fs >= PROGRESS_MIN_S
    bar = None
    if progress:
        from tqdm import tqdm

        bar = tqdm(total=n, unit="sample", unit_scale=True, file=sys.stderr, desc="replay", leave=False)

    filters_run = keys.by_id(processor, keys.FILTERS)
    detectors_run = keys.by_id(processor, keys.DETECTORS)
    triggers_run = keys.by_id(processor, keys.TRIGGERS)
    filters = {f.id: np.full(n, np.nan) for f in filters_run}
    phases = {d.id: np.full(n, np.nan) for d in detectors_run if d.writes(keys.PHASE)}
    gates = {d.id: np.zeros(n, dtype=bool) for d in detectors_run if d.is_gate}
    firings: list[Firing] = []
    detections: list[Detection] = []
    waves_ended = 0
    n_chunks = (n + chunk_samples - 1) // chunk_samples
    chunk_ns: list[int] = []
    processing_ns = 0

    wall0 = time.perf_counter()
    for start, columns, elapsed in run_blocks(processor, samples, chunk_samples, TIMED_CHUNKS):
        processing_ns += elapsed
        if start < TIMED_CHUNKS * chunk_samples:
            chunk_ns.append(elapsed)
        length = len(next(iter(columns.values()))) if columns else 0
        for f in filters_run:
            filters[f.id][start : start + length] = f.column(columns, keys.FILTERED, length)
        for d in detectors_run:
            if d.id in phases:
                phases[d.id][start : start + length] = d.column(columns, keys.PHASE, length)
        # Accepted waves of this block, by sample, in detector id order.
        accepted: dict[int, list[tuple]] = {}
        for d in detectors_run:
            flag = columns.get(d.key(keys.DETECTED))
            if flag is None:
                continue
            if d.id in gates:
                # A sleep gate decides on every sample whether to withhold; it reports no wave.
                gates[d.id][start : start + length] = flag > 0.0
                continue
            waves_ended += int(np.count_nonzero(~np.isnan(flag)))
            at = np.flatnonzero(flag > 0.0)
            if not at.size:
                continue
            # The other keys of a decision are written for accepted ones only, and not by
            # every kind: a phase-tracking detector, for one, reports no half-wave.
            pred, ws, we, peak, sin = (
                d.column(columns, name, length)
                for name in (keys.PREDICTED, keys.WAVE_START, keys.WAVE_END, keys.PEAK_Z, keys.SINUSOIDNESS)
            )
            for k in at:
                accepted.setdefault(int(k), []).append((d.id, ws[k], we[k], pred[k], peak[k], sin[k]))
        for k in sorted(accepted):
            for d in accepted[k]:
                half_wave = not math.isnan(d[1])
                detections.append(
                    Detection(
                        d[0],
                        int(d[1]) if half_wave else None,
                        int(d[2]) if half_wave else None,
                        None if math.isnan(d[3]) else int(d[3]),
                    )
                )
        fired: list[tuple[int, int, str, float]] = []
        for order, t in enumerate(triggers_run):
            triggered = columns.get(t.key(keys.TRIGGERED))
            if triggered is None:
                continue
            due = t.column(columns, keys.TRIGGER_INDEX, length)
            fired.extend((int(k), order, t.id, float(due[k])) for k in np.flatnonzero(triggered > 0.0))
        for k, _, tid, due_index in sorted(fired):
            firings.append(_firing(start + k, tid, due_index, accepted.get(k, [])))
        if bar is not None:
            bar.update(length)
    wall_s = time.perf_counter() - wall0
    if bar is not None:
        bar.close()
    withdrawal = None
    if config_path is not None:
        inhibited = {tid: gates[gid] for tid, gid in inhibiting_gates(config_path, processor).items()}
        horizons = phase_horizons(config_path)
        horizon_samples = min(horizons) / 1000.0 * (fs or processor.fs) if horizons else 0.0
        withdrawal = ReplayWithdrawal(inhibited, chunk_samples, horizon_samples)
    return ReplayResult(
        chunk_samples=chunk_samples,
        n_chunks=n_chunks,
        filters=filters,
        phases=phases,
        detector_ids=[d.id for d in detectors_run],
        trigger_ids=[t.id for t in triggers_run],
        firings=firings,
        detections=detections,
        waves_ended=waves_ended,
        gates=gates,
        non_finite=int(np.count_nonzero(~np.isfinite(samples))),
        chunk_ns=np.asarray(chunk_ns, dtype=np.int64),
        processing_s=processing_ns / 1e9,
        wall_s=wall_s,
        withdrawal=withdrawal,
    )


def _firing(fire_index: int, trigger_id: str, trigger_index: float, detections_here: list) -> Firing:
    """Pairs a firing with the detection that caused it.

    A trigger copies its activation detector's prediction on the same sample, so
    the detector whose prediction equals the trigger index is the one; with
    several candidates the first id in sorted order is taken. Without a match
    the wave columns stay empty rather than borrow another detector's wave.
    """
    f = Firing(fire_index=fire_index, trigger_id=trigger_id, trigger_index=trigger_index)
    match = [d for d in detections_here if d[3] == trigger_index]
    if match:
        did, ws, we, _, peak, sin = match[0]
        f.detector_id, f.wave_start_index, f.wave_end_index = did, ws, we
        f.peak_z_score_amplitude, f.sinusoidness = peak, sin
    return f
