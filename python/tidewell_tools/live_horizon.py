"""How far ahead tidewell-live decides its pulses: the phase detector's horizon, from the delay it measures.

A pulse must be decided before it is due. A firing on a chunk's first sample is decided
only when the whole chunk has arrived, so the horizon has to cover a chunk's length plus
the delay of its last sample, that is the time from a chunk's first sample to its arrival,
and the stimulator's latency, which moves every due time earlier. The host measures that
time over the first seconds of the stream and takes the smallest horizon, in whole 5-ms
steps, above its 99th percentile plus the latency and 1.5 sample periods (see ``choose``): a
longer one would only cost accuracy, as the phase is extrapolated further.

While it measures it cannot know which pulses it could deliver, so it sends none: the
processor runs from the first sample (the sleep gate warms up, withholding for its first
4 s anyway), its firings are withheld with the reason ``measuring_delay``, and once the
horizon is chosen a fresh processor at that horizon runs the samples received so far
before it takes over. Its state is then exactly that of a processor that had run at the
chosen horizon from the start, which is what config.yaml in the run's folder says and what
``--evaluate`` replays.
"""

from __future__ import annotations

import math
import re
from pathlib import Path

import numpy as np

from tidewell_tools import ToolError

MEASURE_S = 5.0  # of stream, and at least MIN_CHUNKS chunks, whichever comes later
MIN_CHUNKS = 50
MAX_MEASURE_S = 60.0  # a stream that sends few, long chunks is measured over at most this
STEP_MS = 5.0

_HORIZON_LINE = re.compile(r"^(\s*horizon_ms:\s*)\S+", re.MULTILINE)


def check_horizon_ms(value: float | None) -> float | None:
    if value is not None and not (math.isfinite(value) and value >= 0):
        raise ToolError(f"--horizon-ms must be a number of milliseconds, 0 or more, got {value:g}")
    return value


def choose(first_sample_delays_ms, chunk_ms, latency_ms: float, fs: float) -> dict:
    """The horizon for chunks that arrive ``first_sample_delays_ms`` after their first sample.

    ``chunk_ms`` are the chunks' lengths (samples / rate), which the delays include. The p99 is
    the smallest measured delay that at least 99% of the chunks keep to, so that the horizon
    covers that share of the chunks themselves rather than an interpolated figure. One and a
    half sample periods more cover the detector's rounding: it counts the horizon from the
    crossing it saw up to one sample before the deciding sample, and puts the pulse on the
    sample nearest the end of it.
    """
    delays = np.sort(np.asarray(first_sample_delays_ms, dtype=np.float64))
    lengths = np.asarray(chunk_ms, dtype=np.float64)
    p99 = float(delays[math.ceil(0.99 * delays.size) - 1])
    rounding_ms = 1.5 * 1000.0 / fs
    # Strictly above: a pulse due at the very moment it is decided is already missed.
    horizon = (math.floor((p99 + latency_ms + rounding_ms) / STEP_MS) + 1) * STEP_MS
    return {
        "ms": horizon,
        "chosen": "measured",
        "chunks_measured": int(delays.size),
        "chunk_ms_median": float(np.median(lengths)),
        "first_sample_to_arrival_ms_p99": p99,
        "latency_ms": latency_ms,
        "rounding_ms": rounding_ms,
    }


def describe(h: dict) -> str:
    if h["chosen"] != "measured":
        return f"horizon {h['ms']:g} ms ({h['chosen']})"
    latency = f" + latency {h['latency_ms']:g} ms" if h["latency_ms"] else ""
    if "capped_from_ms" in h:
        return (
            f"warning: a chunk's first sample arrived within {h['first_sample_to_arrival_ms_p99']:.1f} ms (p99 of "
            f"{h['chunks_measured']} chunks){latency} + 1.5 samples, which needs a horizon of {h['capped_from_ms']:g} ms; the phase "
            f"detector looks at most {h['ms']:g} ms ahead, so pulses decided later than that are missed"
        )
    return (
        f"horizon {h['ms']:g} ms, the smallest 5-ms step above {h['first_sample_to_arrival_ms_p99']:.1f} ms{latency} "
        f"+ 1.5 samples {h['rounding_ms']:.1f} ms: "
        f"a chunk's first sample arrived within {h['first_sample_to_arrival_ms_p99']:.1f} ms (p99 of "
        f"{h['chunks_measured']} chunks of median {h['chunk_ms_median']:.1f} ms)"
    )


def with_horizon(text: str, horizon_ms: float) -> str:
    """The configuration text with every phase detector's horizon_ms set.

    The built-in file keeps its comments (one ``horizon_ms:`` line per phase detector);
    any other text is rewritten from its parsed form.
    """
    import yaml

    cfg = yaml.safe_load(text)
    detectors = (cfg.get("detectors") or {}).get("phase_detectors") or [] if isinstance(cfg, dict) else []
    if len(_HORIZON_LINE.findall(text)) == len(detectors):
        return _HORIZON_LINE.sub(lambda m: f"{m.group(1)}{float(horizon_ms)!r}", text)
    for d in detectors:
        d["horizon_ms"] = float(horizon_ms)
    return yaml.safe_dump(cfg, sort_keys=False, default_flow_style=False)


def _phase_detectors(config_path: Path) -> list[dict]:
    import yaml

    try:
        cfg = yaml.safe_load(config_path.read_text(encoding="utf-8"))
    except yaml.YAMLError:
        return []  # the engine, which built it, reads more than PyYAML; its horizon stays unknown here
    detectors = (cfg.get("detectors") or {}).get("phase_detectors") or [] if isinstance(cfg, dict) else []
    return [d for d in detectors if isinstance(d, dict) and "horizon_ms" in d]


def phase_horizons(config_path: Path) -> list[float]:
    """The horizon_ms of each phase detector in the configuration file."""
    return [float(d["horizon_ms"]) for d in _phase_detectors(config_path)]


def longest_horizon_ms(config_path: Path) -> float:
    """The longest horizon every phase detector of the file accepts: one period of its f_high less its lead,
    in whole steps."""
    longest = min(1000.0 / float(d["f_high"]) - float(d["lead_ms"]) for d in _phase_detectors(config_path))
    return math.floor(longest / STEP_MS) * STEP_MS


def rewrite(config_path: Path, horizon_ms: float) -> None:
    """Sets the horizon in the run's config.yaml, replacing the file whole so that a kill leaves one or the other."""
    from tidewell_tools.rundir import write_text_whole

    text = with_horizon(config_path.read_text(encoding="utf-8"), horizon_ms)
    try:
        write_text_whole(config_path, text)
    except OSError as e:
        raise ToolError(f"cannot write to {config_path}: {e.strerror or e}")


class Measurement:
    """Collects what the first seconds of the stream say, then builds the processor at the chosen horizon."""

    def __init__(self, config_path: Path, fs: float, latency_ms: float, load_processor):
        self.config_path, self.fs, self.latency_ms = config_path, fs, latency_ms
        self._load = load_processor
        self._samples: list[np.ndarray] = []
        self._chunk_ms: list[float] = []
        self._delays_ms: list[float] = []
        self.result: dict | None = None

    def add(self, values: np.ndarray, first_sample_delay_ms: float) -> None:
        """Takes a chunk the provisional processor is about to run."""
        self._samples.append(np.array(values, dtype=np.float64))
        self._chunk_ms.append(len(values) / self.fs * 1000.0)
        self._delays_ms.append(first_sample_delay_ms)

    def done(self) -> bool:
        seconds = sum(self._chunk_ms) / 1000.0
        return (seconds >= MEASURE_S and len(self._delays_ms) >= MIN_CHUNKS) or seconds >= MAX_MEASURE_S

    def processor(self):
        """Chooses the horizon, writes it into config.yaml and returns a processor at it that
        has run every sample so far."""
        self.result = choose(self._delays_ms, self._chunk_ms, self.latency_ms, self.fs)
        self.result["seconds_measured"] = sum(self._chunk_ms) / 1000.0
        longest = longest_horizon_ms(self.config_path)
        if self.result["ms"] > longest:
            # Beyond one period of the band's fastest wave the phase cannot be extrapolated;
            # the pulses decided too late for the longest horizon are missed, never sent late.
            self.result.update(ms=longest, capped_from_ms=self.result["ms"])
        rewrite(self.config_path, self.result["ms"])
        processor = self._load(self.config_path)
        if self._samples:
            processor.run_chunk_columns(np.concatenate(self._samples))
        self._samples = []
        return processor
