"""Scoring the firings of a replay and writing events.csv, summary.json and the text summary."""

from __future__ import annotations

import csv
import json
import math
from dataclasses import dataclass
from pathlib import Path

import numpy as np
from scipy.stats import circmean

from tidewell_tools.formats import cell, json_ready, percent, shown
from tidewell_tools.hypnogram import STAGES, Hypnogram
from tidewell_tools.phase import GroundTruth, phase_stats, timing_errors_ms, wrap_deg, wrap_rad
from tidewell_tools.protocol import (
    COLUMNS as PROTOCOL_COLUMNS,
    GATE_CLOSED,
    SENT,
    Click,
    Protocol,
    counts,
    describe_counts,
    protocol_row,
    schedule_firings,
)
from tidewell_tools.recording import Recording
from tidewell_tools.rundir import write_text_whole, write_whole
from tidewell_tools.stream import ReplayResult

# The columns every events.csv begins with, in this order; readers of the file rely on them.
REQUIRED_EVENT_COLUMNS = [
    "fire_index",
    "trigger_id",
    "trigger_index",
    "wave_start_index",
    "wave_end_index",
    "peak_z_score_amplitude",
    "sinusoidness",
    "phase_deg",
    "timing_error_ms",
]
EVENT_COLUMNS = REQUIRED_EVENT_COLUMNS + [
    "detector_id",
    "fire_time_s",
    "pulse_time_s",
    "lead_ms",
    "phase_error_deg",
]


@dataclass
class Analysis:
    events: list[dict]  # one row per click
    summary: dict
    pulse_positions: np.ndarray  # fractional sample index of each sent click, latency included
    phase_deg: (
        np.ndarray
    )  # per sent click; NaN where not scored (later clicks of a train, outside the measured part or the scored stages)
    event_columns: list[str]
    fire_indices: np.ndarray  # the firing sample of each sent click
    clicks: list[Click]  # every click, as the rows of events


def analyse(
    rec: Recording,
    result: ReplayResult,
    truth: GroundTruth,
    target_deg: float,
    latency_ms: float,
    chunk_ms: float,
    config_label: str,
    hypnogram: Hypnogram | None = None,
    stages: tuple[str, ...] = ("N3",),
    protocol: Protocol | None = None,
    clicks: list[tuple[int, Click]] | None = None,
) -> Analysis:
    """Scores every click the protocol sends; with a hypnogram only the clicks due in ``stages``
    count. The phase of a train is that of its first click; without a protocol every firing
    is one click. ``clicks``, each with the number of its firing, are the clicks a host already
    sent, in place of those the protocol would make of the firings."""
    fs = rec.fs
    firings = result.firings
    placed = clicks if clicks is not None else schedule_firings(protocol or Protocol(), fs, firings, result.withdrawal)
    which = np.array([k for k, _ in placed], dtype=np.int64)
    clicks = [c for _, c in placed]
    sent = np.array([c.status == SENT for c in clicks], dtype=bool)
    first_sent = sent & np.array([c.click == 1 for c in clicks], dtype=bool)
    trigger_index = np.array([c.position for c in clicks], dtype=np.float64)
    fire_index = np.array([firings[k].fire_index for k in which], dtype=np.float64)
    positions = trigger_index + latency_ms / 1000.0 * fs
    all_phase = np.degrees(truth.phase_at(positions))
    phase = np.where(first_sent, all_phase, np.nan)
    due_in_stages = sent
    if hypnogram is not None:
        # Where the pulse is due decides its stage, as a lab would score it.
        pulse_stages = hypnogram.at(trigger_index)
        in_stages = np.isin(pulse_stages, stages)
        phase = np.where(in_stages, phase, np.nan)
        due_in_stages = sent & in_stages
    peaks = truth.crossings(0.0)
    all_timing = timing_errors_ms(positions, peaks, fs)
    all_timing[~np.isfinite(all_phase)] = np.nan
    timing = np.where(np.isfinite(phase), all_timing, np.nan)
    target_rad = math.radians(target_deg)
    to_target = timing_errors_ms(positions, truth.crossings(target_rad), fs) if target_deg % 360 else all_timing
    to_target = np.where(np.isfinite(phase), to_target, np.nan)

    # Without a protocol every click is sent, but for those withdrawn as the gate closed: their
    # rows then say so.
    withdrawn = any(c.reason == GATE_CLOSED for c in clicks)
    events = []
    for row, (k, c) in enumerate(placed):
        f = firings[k]
        events.append(
            {
                "fire_index": f.fire_index,
                "trigger_id": f.trigger_id,
                "trigger_index": cell(c.position),
                "wave_start_index": cell(f.wave_start_index),
                "wave_end_index": cell(f.wave_end_index),
                "peak_z_score_amplitude": cell(f.peak_z_score_amplitude, 4),
                "sinusoidness": cell(f.sinusoidness, 4),
                "phase_deg": cell(all_phase[row], 2),
                "timing_error_ms": cell(all_timing[row], 2),
                "detector_id": f.detector_id,
                "fire_time_s": cell(fire_index[row] / fs, 4),
                "pulse_time_s": cell(positions[row] / fs, 4),
                "lead_ms": cell((trigger_index[row] - fire_index[row]) / fs * 1000.0, 2),
                "phase_error_deg": cell(wrap_deg(all_phase[row] - target_deg), 2),
            }
        )
        if protocol is not None:
            events[-1].update(protocol_row(protocol, c))
        elif withdrawn:
            events[-1].update(status=c.status, reason=c.reason)
        if hypnogram is not None:
            events[-1]["stage"] = str(pulse_stages[row])

    stats = phase_stats(phase, target_deg)
    scored = np.isfinite(phase)
    duration_s = rec.duration_s
    chunk_us = result.chunk_ns / 1000.0
    processing_s = result.processing_s
    mean_to_target = _mean(to_target)
    sent_triggers = [firings[k].trigger_id for k in which[sent]]
    per_trigger = {tid: sent_triggers.count(tid) for tid in result.trigger_ids}
    per_detector = {
        did: sum(d.detector_id == did for d in result.detections)
        for did in result.detector_ids
        if did not in result.gates
    }
    measured = np.isfinite(truth.analytic)

    summary = {
        "recording": {
            "source": rec.source,
            "channel": rec.channel,
            "unit": rec.unit,
            "fs_hz": fs,
            "n_samples": int(len(rec.samples)),
            "duration_s": duration_s,
        },
        "config": config_label,
        "replay": {
            "chunk_ms": chunk_ms,
            "chunk_samples": result.chunk_samples,
            "n_chunks": result.n_chunks,
        },
        "ground_truth": {
            "phase_band_hz": list(truth.band),
            "filter": "Butterworth band-pass, order 4, sosfiltfilt; phase = angle(hilbert); 0 deg = positive peak",
            "edge_discarded_s": _edge_s(measured, fs),
            "measured_s": float(measured.sum()) / fs,
            "positive_peaks": int(len(peaks)),
        },
        "detections": {
            "total": len(result.detections),
            "per_detector": per_detector,
            "waves_ended": result.waves_ended,
        },
        "pulses": {
            "total": int(sent.sum()),
            "per_trigger": per_trigger,
            "per_minute": _per_minute(int(sent.sum()), duration_s / 60.0),
            "scored": int(scored.sum()),
            "behind_current_index": int(np.sum(sent & (trigger_index < fire_index))),
            "withheld_gate_closed": sum(c.reason == GATE_CLOSED for c in clicks),
        },
        "accuracy": {
            "target_deg": target_deg,
            "latency_ms": latency_ms,
            "mean_phase_deg": _circ_mean_deg(phase),
            "mean_error_deg": stats.mean_error_deg,
            "resultant_length": stats.resultant_length,
            "circular_sd_deg": stats.circular_sd_deg,
            "within_45_deg": stats.within_45,
            "within_90_deg": stats.within_90,
            "timing_error_ms": {"mean": _mean(timing), "median": _median(timing), "sd": _sd(timing)},
            "suggested_host_delay_ms": -mean_to_target if mean_to_target is not None else None,
        },
        "speed": {
            "samples_per_s": len(rec.samples) / processing_s if processing_s > 0 else None,
            "real_time_factor": duration_s / processing_s if processing_s > 0 else None,
            "processing_s": processing_s,
            "replay_wall_s": result.wall_s,
            "chunk_latency_us": {
                "median": float(np.median(chunk_us)),
                "p99": float(np.percentile(chunk_us, 99)),
                "max": float(np.max(chunk_us)),
                "chunks_timed": int(len(chunk_us)),
            },
        },
        "notes": list(rec.notes),
    }
    if rec.reference:
        summary["recording"]["reference"] = rec.reference
    summary["recording"]["derivation"] = rec.derivation
    columns = list(EVENT_COLUMNS)
    if protocol is not None:
        summary["protocol"] = counts(protocol, clicks)
        summary["pulses"]["trains"] = int((first_sent & due_in_stages).sum())
        columns += PROTOCOL_COLUMNS
    elif withdrawn:
        columns += ["status", "reason"]
    if hypnogram is not None:
        minutes = hypnogram.minutes(stages)
        in_count = int(due_in_stages.sum())
        summary["stages"] = {
            "hypnogram": hypnogram.source,
            "scored": list(stages),
            "scored_minutes": minutes,
            "pulses": in_count,
        }
        summary["pulses"]["per_minute"] = _per_minute(in_count, minutes)
        summary["by_stage"] = _by_stage(hypnogram, pulse_stages[sent], result.gates)
        columns.append("stage")
    summary["gate"] = {
        "non_finite_samples": result.non_finite,
        "gated_s": {gid: float(np.count_nonzero(g)) / fs for gid, g in result.gates.items()},
    }
    return Analysis(
        events=events,
        summary=json_ready(summary),
        pulse_positions=positions[sent],
        phase_deg=phase[sent],
        event_columns=columns,
        fire_indices=fire_index[sent],
        clicks=clicks,
    )


def _by_stage(hypnogram: Hypnogram, pulse_stages: np.ndarray, gates: dict[str, np.ndarray]) -> dict:
    """Per scored stage: its minutes, the clicks sent due in it and the minutes each gate withheld."""
    by_stage = {}
    for stage in STAGES:
        mask = hypnogram.mask((stage,))
        by_stage[stage] = {
            "minutes": float(np.count_nonzero(mask)) / hypnogram.fs / 60.0,
            "pulses": int(np.count_nonzero(pulse_stages == stage)),
            "gated_minutes": {
                gid: float(np.count_nonzero(g[: mask.size] & mask[: g.size])) / hypnogram.fs / 60.0
                for gid, g in gates.items()
            },
        }
    return by_stage


def _per_minute(count: int, minutes: float):
    return count / minutes if minutes > 0 else None


def write_events(path: Path, events: list[dict], columns: list[str] = EVENT_COLUMNS) -> None:
    def write(partial: Path) -> None:
        with partial.open("w", newline="", encoding="utf-8") as f:
            w = csv.DictWriter(f, fieldnames=columns)
            w.writeheader()
            w.writerows(events)

    write_whole(path, write)


def write_summary(path: Path, summary: dict) -> None:
    write_text_whole(path, json.dumps(summary, indent=2, ensure_ascii=False) + "\n")


def format_summary(s: dict, out_files: dict[str, Path]) -> str:
    r, acc, sp, pul = s["recording"], s["accuracy"], s["speed"], s["pulses"]
    gt = s["ground_truth"]
    lines = []
    ch = f", channel {r.get('derivation') or r['channel']}" if r["channel"] else ""
    lines.append(
        f"Recording   {r['source']}{ch}: {r['duration_s']:.1f} s at {r['fs_hz']:g} Hz ({r['n_samples']} samples)"
    )
    lines.append(f"Config      {s['config']}")
    rp = s["replay"]
    lines.append(f"Replay      {rp['n_chunks']} chunks of {rp['chunk_samples']} samples ({rp['chunk_ms']:g} ms)")
    for note in s.get("notes", []):
        lines.append(f"Note        {note}")
    lines.append("")
    det = s["detections"]
    per_det = ", ".join(f"{k}: {v}" for k, v in det["per_detector"].items())
    lines.append(
        f"Detections  {det['total']}" + (f"  ({per_det}; {det['waves_ended']} half-waves examined)" if per_det else "")
    )
    ppm = pul["per_minute"]
    st = s.get("stages")
    if st is None:
        lines.append(f"Pulses      {pul['total']}  ({shown(ppm, '.1f')} per minute)")
        counted = pul["total"]
    else:
        names = ", ".join(st["scored"])
        lines.append(f"Stages      {names} scored ({st['scored_minutes']:.1f} min), from hypnogram {st['hypnogram']}")
        lines.append(
            f"Pulses      {pul['total']}; {st['pulses']} due in {names} ({shown(ppm, '.1f')} per minute of {names})"
        )
        counted = st["pulses"]
    gate = s.get("gate", {})
    if gate.get("non_finite_samples"):
        lines.append(f"            {gate['non_finite_samples']} non-finite samples in the recording")
    for gid, gated_s in gate.get("gated_s", {}).items():
        share = gated_s / r["duration_s"] if r["duration_s"] > 0 else None
        lines.append(f"Gate        {gid} withheld pulses for {gated_s:.1f} s ({percent(share)})")
    if "by_stage" in s:
        for stage, b in s["by_stage"].items():
            if b["minutes"] > 0 or b["pulses"]:
                gated = "".join(f", {gid} withheld {m:.1f} min" for gid, m in b["gated_minutes"].items())
                lines.append(f"  {stage:<3} {b['minutes']:7.1f} min: {b['pulses']} pulses{gated}")
    if pul["behind_current_index"]:
        lines.append(
            f"            {pul['behind_current_index']} of them due before their own firing sample (no pulse time)"
        )
    if pul.get("withheld_gate_closed"):
        lines.append(f"            {pul['withheld_gate_closed']} withheld: the gate closed before they were due")
    if "protocol" in s:
        lines.append(f"Protocol    {describe_counts(s['protocol'])}")
    lines.append("")
    lo, hi = gt["phase_band_hz"]
    lines.append(
        f"Phase       vs target {acc['target_deg']:g} deg; offline band {lo:g}-{hi:g} Hz, "
        f"host latency {acc['latency_ms']:g} ms; {pul['scored']} of "
        + (f"{pul['trains']} trains scored (their first clicks)" if "trains" in pul else f"{counted} pulses scored")
    )
    if pul["scored"]:
        lines.append(f"  mean error          {shown(acc['mean_error_deg'], '+.1f')} deg")
        lines.append(
            f"  resultant length R  {shown(acc['resultant_length'], '.3f')}   circular SD {shown(acc['circular_sd_deg'], '.1f')} deg"
        )
        lines.append(
            f"  within +-45 deg     {percent(acc['within_45_deg'])}   within +-90 deg {percent(acc['within_90_deg'])}"
        )
        te = acc["timing_error_ms"]
        lines.append(
            f"  timing error        mean {shown(te['mean'], '+.1f')} ms, median {shown(te['median'], '+.1f')} ms, "
            f"SD {shown(te['sd'], '.1f')} ms (to the nearest positive peak; + is late)"
        )
        delay = acc["suggested_host_delay_ms"]
        hint = ""
        if delay is not None and delay < 0:
            hint = "  (negative: the pulses are late, which no added delay can fix)"
        lines.append(f"  suggested host delay {shown(delay, '+.1f')} ms{hint}")
    else:
        lines.append("  no pulse fell inside the part of the recording whose phase is measured")
    lines.append("")
    lat = sp["chunk_latency_us"]
    lines.append(
        f"Speed       {shown(sp['samples_per_s'], ',.0f')} samples/s, real-time factor {shown(sp['real_time_factor'], ',.0f')}x"
    )
    lines.append(
        f"  run_chunk latency   median {lat['median']:.1f} us, p99 {lat['p99']:.1f} us, max {lat['max']:.1f} us per chunk"
    )
    lines.append("")
    for label, path in out_files.items():
        lines.append(f"{label:<11} {path}")
    return "\n".join(lines)


def _edge_s(measured: np.ndarray, fs: float) -> float:
    idx = np.flatnonzero(measured)
    return float(idx[0]) / fs if idx.size else len(measured) / fs


def _finite(a) -> np.ndarray:
    a = np.asarray(a, dtype=np.float64)
    return a[np.isfinite(a)]


def _mean(a):
    a = _finite(a)
    return float(a.mean()) if a.size else None


def _median(a):
    a = _finite(a)
    return float(np.median(a)) if a.size else None


def _sd(a):
    a = _finite(a)
    return float(a.std()) if a.size else None


def _circ_mean_deg(phase_deg):
    a = _finite(phase_deg)
    return float(np.degrees(wrap_rad(circmean(np.radians(a), high=math.pi, low=-math.pi)))) if a.size else None
