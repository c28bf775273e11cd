"""tidewell-live --evaluate: the markers of a finished run scored next to a replay of the same samples."""

from __future__ import annotations

import json
import math
from pathlib import Path

import numpy as np

from tidewell_tools import ToolError
from tidewell_tools.cli import scored_stages
from tidewell_tools.live_loop import GAP_TOLERANCE_S, PROG, say
from tidewell_tools.live_outputs import EVENT_COLUMNS
from tidewell_tools.live_record import load_run


def evaluate(args) -> dict:
    """Scores the delivered markers and a replay of the same received samples, side by side."""
    from tidewell_tools import phase, stream
    from tidewell_tools.bids import PARAMETERS_JSON
    from tidewell_tools.hypnogram import read_hypnogram
    from tidewell_tools.protocol import SENT, Click, parse_protocol
    from tidewell_tools.recording import Recording
    from tidewell_tools.report import analyse, write_summary

    run_dir = args.evaluate
    if args.view is not None:
        from tidewell_tools.view.cli import check_view_args

        check_view_args(args)
    target_deg = args.target_deg
    if not math.isfinite(target_deg):
        raise ToolError(f"--target-deg must be a finite number, got {target_deg}")
    stages = scored_stages(args.stages, args.hypnogram)
    run = load_run(run_dir, EVENT_COLUMNS, GAP_TOLERANCE_S)
    samples, times, fs, stretch_starts, channel = run.samples, run.times, run.fs, run.stretch_starts, run.channel
    live_summary = run.summary
    latency_s = live_summary["markers"]["latency_ms"] / 1000.0
    if run.cut_short:
        # The summary a cut-short run never wrote, counted from what it left, beside its files.
        say(f"{run.cut_short}; summary.json is rebuilt from them", None)
        try:
            write_summary(run_dir / "summary.json", live_summary)
        except OSError as e:
            raise ToolError(f"cannot write to {run_dir}: {e.strerror or e}")
    if samples.size == 0:
        raise ToolError(f"the run in {run_dir} received no samples")
    band = phase.check_band(tuple(args.phase_band), fs)
    hypnogram = None if args.hypnogram is None else read_hypnogram(args.hypnogram, fs, len(samples))
    rec = Recording(samples=samples, fs=fs, source=f"received by {PROG} ({run_dir})", channel=channel)
    # The offline filter must not run across a gap in the stream: each stretch between gaps
    # gets its own phase, with the edges of every stretch discarded.
    bounds = stretch_starts + [len(samples)]
    parts = [phase.ground_truth(samples[a:b], fs, band) for a, b in zip(bounds[:-1], bounds[1:])]
    truth = phase.GroundTruth(
        filtered=np.concatenate([p.filtered for p in parts]),
        analytic=np.concatenate([p.analytic for p in parts]),
        fs=fs,
        band=band,
    )
    config_label = str(run_dir / "config.yaml")

    # Both sides go through the replay tool's one scoring function, so whatever selects the
    # pulses to score there (band, target, sleep stages) selects them alike here.
    # The replay: the same samples through the same configuration. The live host already
    # subtracted the stimulator latency, so its pulses are meant to land on the trigger index.
    processor = stream.load_processor(run_dir / "config.yaml")
    replayed = stream.replay(
        processor, samples, stream.chunk_length(20.0, fs), progress=False, fs=fs, config_path=run_dir / "config.yaml"
    )
    # The run's protocol decides the replay's clicks as it decided the live ones.
    protocol = None
    if (run_dir / PARAMETERS_JSON).is_file():
        try:
            protocol = parse_protocol(json.loads((run_dir / PARAMETERS_JSON).read_text(encoding="utf-8"))["protocol"])
        except (OSError, ValueError, KeyError, TypeError, ToolError) as e:
            raise ToolError(f"{run_dir / PARAMETERS_JSON} is damaged: {e}")
    replay = analyse(rec, replayed, truth, target_deg, 0.0, 20.0, config_label, hypnogram, stages, protocol)

    # Live: each sent marker reaches the stimulator when it was pushed and the stimulator
    # adds its latency; that instant, located among the received sample times, is where the
    # click landed. It takes the trigger index's place in the replay's scoring, which counts
    # every click sent and scores a train by its first click, as on the replay's side.
    sent = [e for e in run.events if e["status"] == "sent"]
    try:
        landed = np.array([float(e["pushed_time"]) + latency_s for e in sent], dtype=np.float64)
        order = [(int(e["fire_index"]), int(e.get("train") or 0), int(e.get("click") or 1)) for e in sent]
    except ValueError as e:
        raise ToolError(f"{run_dir / 'events.csv'} is damaged: {e}")
    position = np.interp(landed, times, np.arange(len(times), dtype=np.float64), left=np.nan, right=np.nan)
    firings = [
        stream.Firing(fire_index=fire_index, trigger_id=e["trigger_id"], trigger_index=float(p))
        for e, p, (fire_index, _, _) in zip(sent, position, order)
    ]
    clicks = [
        (k, Click(train=train, click=click, position=float(p), block=e.get("block", ""), status=SENT))
        for k, (e, p, (_, train, click)) in enumerate(zip(sent, position, order))
    ]
    live_result = stream.ReplayResult(
        chunk_samples=replayed.chunk_samples,
        n_chunks=replayed.n_chunks,
        filters={},
        phases={},
        detector_ids=[],
        trigger_ids=replayed.trigger_ids,
        firings=firings,
        detections=[],
        waves_ended=0,
        gates=replayed.gates,
        non_finite=replayed.non_finite,
        chunk_ns=replayed.chunk_ns,
        processing_s=replayed.processing_s,
        wall_s=replayed.wall_s,
    )
    live = analyse(rec, live_result, truth, target_deg, 0.0, 20.0, config_label, hypnogram, stages, clicks=clicks)
    trains = {fire_index for fire_index, _, click in order if click == 1}
    same = sorted(trains & {f.fire_index for f in replayed.firings})
    result = {
        "run": str(run_dir),
        "recording": replay.summary["recording"],
        "ground_truth": replay.summary["ground_truth"],
        **({"stages": replay.summary["stages"]} if "stages" in replay.summary else {}),
        "replay": {"pulses": replay.summary["pulses"], "accuracy": replay.summary["accuracy"]},
        "live": {
            "pulses": live.summary["pulses"],
            "accuracy": live.summary["accuracy"],
            "missed": live_summary["pulses"]["missed"],
        },
        "firings_in_both": len(same),
        **({"cut_short": run.cut_short} if run.cut_short else {}),
    }
    path = run_dir / "evaluation.json"
    try:
        write_summary(path, result)
    except OSError as e:
        raise ToolError(f"cannot write to {run_dir}: {e.strerror or e}")
    print(format_evaluation(result, path), flush=True)
    if args.view is not None:
        from tidewell_tools.view.cli import view_finished_run

        view_finished_run(
            args,
            run_dir=run_dir,
            samples=samples,
            times=times,
            fs=fs,
            channel=channel,
            stretch_starts=stretch_starts,
            events=run.events,
            summary=live_summary,
            landed_phase_deg=live.phase_deg,
        )
    return result


def format_evaluation(r: dict, path: Path) -> str:
    rec, gt = r["recording"], r["ground_truth"]
    lo, hi = gt["phase_band_hz"]
    rows = [
        ("pulses", "total", "{:d}"),
        ("pulses", "scored", "{:d}"),
        ("accuracy", "mean_error_deg", "{:+.1f}"),
        ("accuracy", "resultant_length", "{:.3f}"),
        ("accuracy", "circular_sd_deg", "{:.1f}"),
        ("accuracy", "within_45_deg", "{:.0%}"),
        ("accuracy", "within_90_deg", "{:.0%}"),
    ]
    lines = [
        f"Recording   {rec['source']}: {rec['duration_s']:.1f} s at {rec['fs_hz']:g} Hz",
        f"Phase       vs target {r['replay']['accuracy']['target_deg']:g} deg; offline band {lo:g}-{hi:g} Hz",
        "",
        f"{'':<22}{'replay':>10}{'live':>10}",
    ]
    for section, key, spec in rows:
        cells = []
        for side in ("replay", "live"):
            v = r[side][section][key]
            # "z": a value that rounds to zero shows as 0, never as -0.
            cells.append("n/a" if v is None else spec.replace("{:+", "{:+z").replace("{:.", "{:z.").format(v))
        lines.append(f"{key.replace('_', ' '):<22}{cells[0]:>10}{cells[1]:>10}")
    te = [r[s]["accuracy"]["timing_error_ms"]["mean"] for s in ("replay", "live")]
    lines.append(f"{'timing error ms':<22}" + "".join(f"{'n/a' if v is None else format(v, '+z.1f'):>10}" for v in te))
    lines.append(f"{'missed':<22}{'':>10}{r['live']['missed']:>10}")
    lines.append(f"Firings     {r['firings_in_both']} live markers sit on the same firing sample as a replay pulse")
    if r.get("cut_short"):
        lines.append(f"Note        {r['cut_short']}")
    lines.append("")
    lines.append(f"Evaluation  {path}")
    return "\n".join(lines)
