"""Streaming a recording through a processor chunk by chunk, as a live host would."""

from __future__ import annotations

import math
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from tidewell_tools import ToolError

# Below this length a progress bar would only flash by.
PROGRESS_MIN_S = 10.0

FILTER_PREFIX, FILTER_SUFFIX = "filters:", ":filtered_sample"
DETECTOR_PREFIX = "detectors:"
TRIGGER_PREFIX, TRIGGER_SUFFIX = "triggers:", ":triggered"
# What a phase-tracking detector writes on every sample, and a wave-peak detector never.
PHASE_NAME = "phase_deg"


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


def config_fs(config_path: Path) -> float:
    """The sampling rate the engine will use for this configuration file.

    The engine itself is asked rather than the YAML re-read by a second parser,
    so anchors, flow style and number forms are understood exactly as in the run.
    """
    fs = load_processor(config_path).fs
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
    predicted_next_maxima_index: int


@dataclass
class ReplayResult:
    chunk_samples: int
    filters: dict[str, np.ndarray]  # the engine's causal filter outputs
    phases: dict[str, np.ndarray]  # the tracked phase (deg) of each phase-tracking detector
    detector_ids: list[str]
    trigger_ids: list[str]
    firings: list[Firing]
    detections: list[Detection]
    waves_ended: int
    chunk_ns: np.ndarray  # time spent in each run_chunk call
    wall_s: float


def chunk_length(chunk_ms: float, fs: float) -> int:
    if not (math.isfinite(chunk_ms) and chunk_ms > 0):
        raise ToolError(f"--chunk-ms must be a positive number of milliseconds, got {chunk_ms:g}")
    return max(1, int(round(chunk_ms / 1000.0 * fs)))


def replay(processor, samples: np.ndarray, chunk_samples: int, progress: bool | None = None, fs: float = 0.0) -> ReplayResult:
    n = len(samples)
    if progress is None:
        progress = sys.stderr.isatty() and fs > 0 and n / fs >= PROGRESS_MIN_S
    bar = None
    if progress:
        from tqdm import tqdm

        bar = tqdm(total=n, unit="sample", unit_scale=True, file=sys.stderr, desc="replay", leave=False)

    filters = {fid: np.full(n, np.nan) for fid in processor.filter_ids}
    filter_keys = [(FILTER_PREFIX + fid + FILTER_SUFFIX, trace) for fid, trace in filters.items()]
    detector_ids = list(processor.detector_ids)
    trigger_ids = list(processor.trigger_ids)
    trig_keys = [(tid, TRIGGER_PREFIX + tid + TRIGGER_SUFFIX, TRIGGER_PREFIX + tid + ":trigger_index") for tid in trigger_ids]
    phases: dict[str, np.ndarray] = {}
    det_keys: list[tuple] = []  # per detector in id order: its id, its phase trace or None, its keys
    firings: list[Firing] = []
    detections: list[Detection] = []
    waves_ended = 0
    n_chunks = (n + chunk_samples - 1) // chunk_samples
    chunk_ns = np.empty(n_chunks, dtype=np.int64)
    values = samples.tolist()

    clock = time.perf_counter_ns
    wall0 = time.perf_counter()
    for c in range(n_chunks):
        start = c * chunk_samples
        data = values[start : start + chunk_samples]
        t0 = clock()
        results, _ = processor.run_chunk(data)
        chunk_ns[c] = clock() - t0
        if c == 0 and results:
            for did in detector_ids:
                p = DETECTOR_PREFIX + did + ":"
                trace = None
                if p + PHASE_NAME in results[0]:
                    trace = phases[did] = np.full(n, np.nan)
                names = ("detected", "wave_start_index", "wave_end_index", "predicted_next_maxima_index",
                         "peak_z_score_amplitude", "sinusoidness", PHASE_NAME)
                det_keys.append((did, trace, *(p + name for name in names)))
        for k, r in enumerate(results):
            i = start + k
            for key, trace in filter_keys:
                trace[i] = r.get(key, math.nan)
            ended = None
            for did, phase_trace, k_det, k_ws, k_we, k_pred, k_peak, k_sin, k_phase in det_keys:
                if phase_trace is not None:
                    phase_trace[i] = r.get(k_phase, math.nan)
                flag = r.get(k_det)
                if flag is None:
                    continue
                waves_ended += 1
                if flag > 0.0:
                    if phase_trace is None:
                        d = (did, r[k_ws], r[k_we], r[k_pred], r.get(k_peak, math.nan), r.get(k_sin, math.nan))
                        detections.append(Detection(did, int(d[1]), int(d[2]), int(d[3])))
                    else:
                        # A phase-tracking detector reports no half-wave, only the decision.
                        d = (did, math.nan, math.nan, r[k_pred], math.nan, math.nan)
                        detections.append(Detection(did, None, None, int(d[3])))
                    ended = ended or []
                    ended.append(d)
            for tid, k_trig, k_idx in trig_keys:
                if r.get(k_trig, 0.0) > 0.0:
                    firings.append(_firing(int(r["global:index"]), tid, r.get(k_idx, math.nan), ended or []))
        if bar is not None:
            bar.update(len(results))
    wall_s = time.perf_counter() - wall0
    if bar is not None:
        bar.close()
    return ReplayResult(
        chunk_samples=chunk_samples,
        filters=filters,
        phases=phases,
        detector_ids=detector_ids,
        trigger_ids=trigger_ids,
        firings=firings,
        detections=detections,
        waves_ended=waves_ended,
        chunk_ns=chunk_ns,
        wall_s=wall_s,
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
