"""What tidewell-live leaves behind: events.csv, summary.json, the received samples and the text summary."""

from __future__ import annotations

import csv
import math
import time
from pathlib import Path

import numpy as np

from tidewell_tools import ToolError
from tidewell_tools.formats import json_ready
from tidewell_tools.live_horizon import describe as describe_horizon
from tidewell_tools.live_loop import Session
from tidewell_tools.live_markers import Note
from tidewell_tools.protocol import GATE_CLOSED, MEASURING, describe_counts
from tidewell_tools.rundir import write_whole

EVENT_COLUMNS = [
    "fire_index",
    "trigger_id",
    "trigger_index",
    "condition",
    "train",
    "click",
    "block",
    "status",
    "reason",
    "sample_time",
    "due_time",
    "decided_time",
    "pushed_time",
    "lateness_ms",
    "decision_latency_ms",
    "library_pulse_time",
    "library_minus_due_ms",
]
STREAM_FILE = "received.npz"


def _stats_ms(values) -> dict:
    a = np.asarray([v for v in values if math.isfinite(v)], dtype=np.float64)
    if a.size == 0:
        return {"median": None, "p99": None, "max": None}
    return {"median": float(np.median(a)), "p99": float(np.percentile(a, 99)), "max": float(a.max())}


def summarize(
    session, scheduler, stream_label, channel, config_label, markers, latency_ms, reason, started, notes
) -> dict:
    pulses = session.pulses
    sent = [p for p in pulses if p.status == "sent"]
    decided = [p for p in pulses if p.status != "behind" and p.click == 1]
    duration_s = session.received / session.fs
    chunk_us = np.asarray(session.chunk_ns, dtype=np.float64) / 1000.0
    return {
        "stream": {
            "name": stream_label,
            "channel": channel,
            "fs_hz": session.fs,
            "samples_received": session.received,
            "duration_s": duration_s,
            "samples_lost": session.lost,
            "samples_out_of_order": session.out_of_order,
            "samples_non_finite": session.non_finite,
            "gaps": session.gaps,
            "chunks": session.chunks,
            "empty_pulls": session.empty_pulls,
            "arrival_delay_ms": _stats_ms(session.delays),
        },
        "config": config_label,
        "markers": {
            "stream": markers,
            "latency_ms": latency_ms,
            "pushed_without_consumer": scheduler.no_consumer,
            "thread_scheduling": scheduler.wakeup,
        },
        "pulses": {
            "total": len(pulses),
            "sent": len(sent),
            "missed": sum(p.status == "missed" for p in pulses),
            "withheld": sum(p.status == "withheld" for p in pulses),
            "unsent_at_stop": sum(p.status == "unsent" for p in pulses),
            "withheld_paused": sum(p.status == "withheld" and p.reason == "paused" for p in pulses),
            "withheld_measuring": sum(p.status == "withheld" and p.reason == MEASURING for p in pulses),
            "withheld_gate_closed": sum(p.status == "withheld" and p.reason == GATE_CLOSED for p in pulses),
            "behind_current_index": sum(p.status == "behind" for p in pulses),
            "per_minute": len(sent) / (duration_s / 60.0) if duration_s > 0 else None,
            "per_trigger": {
                t: sum(p.trigger_id == t and p.status == "sent" for p in pulses) for t in session.trigger_ids
            },
        },
        "gate": {"gated_s": {gid: count / session.fs for gid, count in session.gated.items()}},
        "decision_latency_ms": _stats_ms((p.decided_time - p.arrival_time) * 1000.0 for p in decided),
        "marker_lateness_ms": _stats_ms((p.pushed_time - p.due_time) * 1000.0 for p in sent),
        "library_minus_due_ms": _stats_ms(p.library_minus_due_ms for p in decided),
        "run_chunk_us": {
            "median": float(np.median(chunk_us)) if chunk_us.size else None,
            "p99": float(np.percentile(chunk_us, 99)) if chunk_us.size else None,
            "max": float(chunk_us.max()) if chunk_us.size else None,
        },
        "stopped": reason,
        "started_utc": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(started)),
        "notes": notes,
    }


def write_outputs(out: Path, session: Session, summary: dict, label: str) -> dict[str, Path]:
    """Turns what the run recorded as it went into the files of a finished run.

    events.csv gets one row per pulse, the samples go from received.bin into
    received.npz, and summary.json comes last. Each file is written whole before it
    replaces anything, so a full disk leaves the running record as it was, never a file
    cut short.
    """
    from tidewell_tools.live_record import SAMPLES_FILE, read_samples
    from tidewell_tools.report import write_summary

    paths = {"Events": out / "events.csv", "Summary": out / "summary.json", "Stream": out / STREAM_FILE}
    _, times, samples, _ = read_samples(out)

    def events(path):
        with path.open("w", newline="", encoding="utf-8") as f:
            w = csv.DictWriter(f, fieldnames=EVENT_COLUMNS)
            w.writeheader()
            # Notes among the pulses by when they were taken (pulses are in decision order).
            rows = sorted(
                session.pulses + session.notes, key=lambda e: e.time if isinstance(e, Note) else e.decided_time
            )
            w.writerows(e.row() for e in rows)

    def stream(path):
        with path.open("wb") as f:
            np.savez(
                f,
                samples=samples,
                lsl_time=times,
                fs=session.fs,
                channel=label,
                stretch_starts=np.array([0] + [g["at_sample"] for g in session.gaps], dtype=np.int64),
            )

    try:
        write_whole(paths["Events"], events)
        write_whole(paths["Stream"], stream)
        write_summary(paths["Summary"], json_ready(summary))
        (out / SAMPLES_FILE).unlink()
    except OSError as e:
        raise ToolError(f"cannot write to {out}: {e.strerror or e}")
    return paths


def format_summary(s: dict, files: dict[str, Path]) -> str:
    st, pul = s["stream"], s["pulses"]
    lines = [
        f"Stream      {st['name']}, channel {st.get('derivation') or st['channel']}: {st['duration_s']:.1f} s, {st['samples_received']} samples "
        f"in {st['chunks']} chunks",
        f"            {st['samples_lost']} samples lost in {len(st['gaps'])} gap(s), {st['samples_out_of_order']} out of order, "
        f"{st.get('samples_non_finite', 0)} non-finite",
        f"Config      {s['config']}",
        f"Stopped     {s['stopped']}",
    ]
    lines += [f"Note        {n}" for n in s["notes"]]
    ppm = "n/a" if pul["per_minute"] is None else f"{pul['per_minute']:.1f}"
    lines.append("")
    lines.append(
        f"Pulses      {pul['total']}: {pul['sent']} sent ({ppm} per minute), {pul['missed']} missed (due before decided)"
    )
    for gid, gated_s in s.get("gate", {}).get("gated_s", {}).items():
        lines.append(f"Gate        {gid} withheld pulses for {gated_s:.1f} s")
    if pul["withheld_paused"]:
        lines.append(f"            {pul['withheld_paused']} withheld while paused from the browser view")
    if pul.get("withheld_measuring"):
        lines.append(f"            {pul['withheld_measuring']} withheld while the arrival delay was measured")
    if pul.get("withheld_gate_closed"):
        lines.append(f"            {pul['withheld_gate_closed']} withheld: the gate closed before they were due")
    if s.get("horizon"):
        lines.append(f"Horizon     {describe_horizon(s['horizon'])}")
    if pul["unsent_at_stop"]:
        lines.append(f"            {pul['unsent_at_stop']} still due when the run stopped, not sent")
    if pul["behind_current_index"]:
        lines.append(f"            {pul['behind_current_index']} due before their own firing sample (no pulse time)")
    if "protocol" in s:
        lines.append(f"Protocol    {describe_counts(s['protocol'])}")
    m = s["markers"]
    # Both streams are named whatever the condition, which the experimenter may be blind to.
    sham = f" (sham nights: {m['sham_stream']!r})" if "sham_stream" in m else ""
    lines.append(f"Markers     on {m['stream']!r}{sham}, stimulator latency {m['latency_ms']:g} ms subtracted")
    if m["pushed_without_consumer"]:
        lines.append(f"            {m['pushed_without_consumer']} pushed while nothing listened")
    timings = (
        ("arrival delay", s["stream"]["arrival_delay_ms"]),
        ("decision latency", s["decision_latency_ms"]),
        ("marker lateness", s["marker_lateness_ms"]),
        ("library - due", s["library_minus_due_ms"]),
    )
    for title, v in timings:
        if v["median"] is None:
            lines.append(f"  {title:<17} n/a")
        else:
            lines.append(f"  {title:<17} median {v['median']:.2f} ms, p99 {v['p99']:.2f} ms, max {v['max']:.2f} ms")
    lines.append("")
    lines += [f"{k:<11} {v}" for k, v in files.items()]
    return "\n".join(lines)
