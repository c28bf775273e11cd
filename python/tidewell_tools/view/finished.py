"""The view of a finished tidewell-live run, from its output folder."""

from __future__ import annotations

import asyncio
import math
import secrets

from tidewell_tools.cli import log
from tidewell_tools.view.feed import chunk_columns, is_loopback, result_keys, url
from tidewell_tools.view.state import WINDOW_S, Meta, ViewState


def load_run(
    run_dir, samples, times, fs, channel, stretch_starts, events, summary, band, target_deg, landed_phase_deg
) -> ViewState:
    """The state the live view would have shown at the run's end, over the whole run.

    ``landed_phase_deg`` is the phase of each sent event as the evaluation measured it.
    """
    from tidewell_tools import stream

    processor = stream.load_processor(run_dir / "config.yaml")
    meta = config_meta(
        run_dir / "config.yaml",
        summary["stream"]["name"],
        fs,
        channel,
        list(processor.trigger_ids),
        target_deg,
        band,
        summary["markers"]["latency_ms"] / 1000.0,
        finished=True,
    )
    state = ViewState(meta, keep_s=len(samples) / fs + WINDOW_S)
    keys = result_keys(meta)
    step = stream.chunk_length(20.0, fs)
    starts = set(stretch_starts)
    # The drawn columns come from running the configuration again over the received samples:
    # the engine is deterministic, so they are the ones the live run computed.
    for start, columns, _ in stream.run_blocks(processor, samples, step):
        n = len(next(iter(columns.values()))) if columns else step
        stretch = max((s for s in starts if s <= start), default=0)
        state.add_chunk(
            start, times[start : start + n], samples[start : start + n], chunk_columns(columns, keys), stretch
        )
    state.lost = summary["stream"]["samples_lost"]
    # A run cut short left no arrival delays in its rebuilt summary.
    delay = summary["stream"].get("arrival_delay_ms") or {}
    state.delay_summary = {"median": delay.get("median"), "p99": delay.get("p99")}
    sent = iter(landed_phase_deg)
    for e in events:
        if e["status"] == "note":
            state.add_note(e["reason"], int(e["fire_index"]))
            continue
        pulse = {
            "fire_index": int(e["fire_index"]),
            "trigger_id": e["trigger_id"],
            "trigger_index": _float(e["trigger_index"]),
            "status": e["status"],
            "reason": e.get("reason", ""),
            "condition": e.get("condition") or "stim",
            "click": int(e.get("click") or 1),
            "due_time": _float(e["due_time"]),
            "decided_time": _float(e["decided_time"]),
            "pushed_time": _float(e["pushed_time"]),
            "arrival_time": _float(e["decided_time"]) - _float(e["decision_latency_ms"]) / 1000.0,
        }
        state.add_pulse(pulse)
        if e["status"] == "sent":
            deg = float(next(sent))
            state.pulses[-1]["phase_deg"] = deg if math.isfinite(deg) else None
    state.stopped = summary.get("stopped", "")
    return state


def _float(v: str) -> float:
    try:
        return float(v)
    except (TypeError, ValueError):
        return math.nan


def config_meta(
    config_path, stream_label, fs, channel, trigger_ids, target_deg, band, latency_s, finished=False
) -> Meta:
    """What the view draws for this configuration: the first filter, the phase detector, the gate."""
    import yaml

    with open(config_path, encoding="utf-8") as f:
        doc = yaml.safe_load(f) or {}
    filters = (doc.get("filters") or {}).get("bandpass_filters") or []
    detectors = doc.get("detectors") or {}
    phase_ids = [d["id"] for d in detectors.get("phase_detectors") or []]
    gate_ids = [d["id"] for d in detectors.get("sleep_gates") or []]
    return Meta(
        stream=stream_label,
        fs=fs,
        channel=channel,
        trigger_ids=trigger_ids,
        target_deg=target_deg,
        band=tuple(band),
        latency_s=latency_s,
        filter_id=filters[0]["id"] if filters else "",
        phase_id=phase_ids[0] if phase_ids else "",
        gate_id=gate_ids[0] if gate_ids else "",
        finished=finished,
    )


def serve_finished(state: ViewState, host: str, port: int) -> None:
    """Serves the page until Ctrl-C."""
    from tidewell_tools.view.server import ViewServer, serve

    token = secrets.token_urlsafe(18)

    async def control(action: str, text: str) -> str:
        return "the run has finished"

    async def main() -> None:
        runner = await serve(ViewServer(state, token, not is_loopback(host), control), host, port)
        # The address carries the token: it is said even with --quiet.
        log.warning(
            f"view on {url(host, runner.addresses[0][1], token)} (the finished run; Ctrl-C to stop)",
            extra={"bare": True},
        )
        try:
            await asyncio.Event().wait()
        finally:
            await runner.cleanup()

    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
