"""tidewell-play: play a recording as a live Lab Streaming Layer EEG stream, in real time."""

from __future__ import annotations

import argparse
import signal
import sys
import threading
from pathlib import Path

import numpy as np

from tidewell_tools import ToolError
from tidewell_tools.cli import Parser, log, run_reporting_errors

PROG = "tidewell-play"
DEFAULT_NAME = "tidewell-eeg"
# Amplifiers' LSL apps send a chunk every few to a few hundred milliseconds; a chunk of
# seconds tests no live host, and the outlet keeps no more than a minute of samples.
MAX_CHUNK_MS = 10_000.0


def build_parser() -> argparse.ArgumentParser:
    p = Parser(
        prog=PROG,
        description=(
            "Play one channel of a recording as an LSL EEG stream in real time, chunk by chunk, "
            "the way an amplifier's LSL app sends it: every chunk leaves when its last sample is "
            "due and carries that sample's time on the LSL clock. Without RECORDING the seeded "
            "synthetic deep-sleep recording of tidewell-replay is played."
        ),
    )
    p.add_argument(
        "recording",
        nargs="?",
        metavar="RECORDING",
        type=Path,
        help="the formats of tidewell-replay: single-column text/CSV or .npy (with --fs), or EDF/EDF+",
    )
    p.add_argument(
        "--fs",
        metavar="HZ",
        type=float,
        help="sampling rate of a text or .npy recording (for the synthetic one: its rate, default 250)",
    )
    p.add_argument("--channel", metavar="NAME", help="EDF channel label (default: the first signal)")
    p.add_argument(
        "--reference",
        metavar="CH[,CH...]",
        help="play --channel minus the mean of these channels (labels or 0-based indices)",
    )
    p.add_argument("--name", metavar="NAME", default=DEFAULT_NAME, help=f"stream name (default: {DEFAULT_NAME})")
    p.add_argument(
        "--source-id",
        metavar="ID",
        help="stream source id, which lets receivers reconnect after a restart (default: derived from --name)",
    )
    p.add_argument(
        "--chunk-ms",
        metavar="MS",
        type=float,
        default=20.0,
        help=f"length of each chunk sent, at most {MAX_CHUNK_MS:g} and the recording's length (default: 20)",
    )
    p.add_argument("--loop", action="store_true", help="start again from the beginning at the end, until stopped")
    return p


def make_outlet(name: str, fs: float, source_id: str, channel_label: str, unit: str = "microvolts"):
    import pylsl

    info = pylsl.StreamInfo(name, "EEG", 1, fs, "float32", source_id)
    ch = info.desc().append_child("channels").append_child("channel")
    ch.append_child_value("label", channel_label)
    ch.append_child_value("unit", unit)
    ch.append_child_value("type", "EEG")
    return pylsl.StreamOutlet(info, chunk_size=0, max_buffered=60)


def play(
    outlet, samples: np.ndarray, fs: float, chunk_samples: int, loop: bool = False, stop: threading.Event | None = None
) -> int:
    """Sends ``samples`` in chunks at the pace of the LSL clock; returns how many were sent.

    Each chunk is stamped with the time of its last sample, which LSL spreads back over
    the chunk at the nominal rate; the pace is set from the start time, so a late wake-up
    does not drift the stream.
    """
    import pylsl

    stop = stop or threading.Event()
    column = np.asarray(samples, dtype=np.float32).reshape(-1, 1)
    n = len(column)
    t0 = pylsl.local_clock()
    sent = 0
    while not stop.is_set():
        start = sent % n
        if start == 0 and sent and not loop:
            break
        end = min(start + chunk_samples, n)
        due = t0 + (sent + end - start) / fs
        wait = due - pylsl.local_clock()
        if wait > 0 and stop.wait(wait):
            break
        outlet.push_chunk(column[start:end], due - 1.0 / fs)
        sent += end - start
    return sent


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    stop = threading.Event()

    def on_signal(signum, frame):
        stop.set()

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    return run_reporting_errors(PROG, lambda: run(args, stop))


def run(args, stop: threading.Event) -> int:
    from tidewell_tools.live_connect import import_pylsl
    from tidewell_tools.replay import load_recording
    from tidewell_tools.stream import check_chunk_ms, chunk_length

    import_pylsl()
    chunk_ms = check_chunk_ms(args.chunk_ms, MAX_CHUNK_MS)
    rec = load_recording(args)
    chunk = chunk_length(chunk_ms, rec.fs)
    if chunk > len(rec.samples):
        raise ToolError(
            f"--chunk-ms {chunk_ms:g} is longer than the recording ({rec.duration_s * 1000.0:.0f} ms), "
            "which would go out as one chunk"
        )
    source_id = args.source_id or f"tidewell-play:{args.name}"
    outlet = make_outlet(args.name, rec.fs, source_id, rec.derivation or "EEG")
    ch = f", channel {rec.derivation}" if rec.channel else ""
    log.info(
        f"playing {rec.source}{ch} ({rec.duration_s:.1f} s at {rec.fs:g} Hz) as LSL stream "
        f"{args.name!r} (source id {source_id!r}) in chunks of {chunk} samples{', looped' if args.loop else ''}"
    )
    sent = play(outlet, rec.samples, rec.fs, chunk, loop=args.loop, stop=stop)
    log.info(f"sent {sent} samples ({sent / rec.fs:.1f} s)")
    return sent


if __name__ == "__main__":
    sys.exit(main())
