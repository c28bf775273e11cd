"""Sleep stages of a recording, read from a hypnogram, one label per sample.

A hypnogram is either a CSV file with at least the columns ``onset_s,duration_s,stage``
or a file of annotations that MNE-Python reads (EDF+ hypnograms such as those of
Sleep-EDF, BrainVision markers, FIF, EEGLAB). Stage names follow AASM (W, N1, N2,
N3, R); the Rechtschaffen & Kales stages 3 and 4 both count as N3, and the labels
labs export ("Sleep stage 3", "REM", "Wake") are understood. Epochs scored as
unknown or movement time stay unscored. Onsets are seconds from the recording's
first sample, finite and not negative; epochs that overlap are refused, and a
hypnogram that covers much less or much more than the recording is read with a
warning on standard error.
"""

from __future__ import annotations

import csv
import io
import math
import warnings
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from tidewell_tools import ToolError
from tidewell_tools.cli import warn
from tidewell_tools.recording import check_input_file, one_line, read_utf8

STAGES = ("W", "N1", "N2", "N3", "R")

# A night scored in 30-s epochs is a few kB; anything far larger is not a hypnogram.
MAX_HYPNOGRAM_BYTES = 64 * 1024 * 1024

_ALIASES = {
    "w": "W",
    "wake": "W",
    "awake": "W",
    "s0": "W",
    "n1": "N1",
    "s1": "N1",
    "n2": "N2",
    "s2": "N2",
    "n3": "N3",
    "s3": "N3",
    "s4": "N3",
    "n4": "N3",
    "sws": "N3",
    "r": "R",
    "rem": "R",
    "sr": "R",
}
# "Sleep stage 3" is Rechtschaffen & Kales numbering; bare digits are not accepted
# because other tools number the stages differently (4 is REM in some of them).
_NUMBERED = {"1": "N1", "2": "N2", "3": "N3", "4": "N3"}
_UNSCORED = {"?", "unscored", "unknown", "m", "mt", "movement", "movement time", "artefact", "artifact"}
_PREFIXES = ("sleep stage ", "stage ")


def stage_of(label: str) -> str | None:
    """The AASM stage of a label, "" for an epoch scored as unknown, None if it is no stage."""
    s = " ".join(str(label).replace("_", " ").lower().split())
    for prefix in _PREFIXES:
        if s.startswith(prefix):
            rest = s[len(prefix) :]
            if rest in _NUMBERED:
                return _NUMBERED[rest]
            s = rest
            break
    if s in _UNSCORED:
        return ""
    return _ALIASES.get(s)


def parse_stages(text: str, option: str = "--stages") -> tuple[str, ...]:
    """Comma-separated stage names ("N3", "N2,N3") as a tuple in the order of STAGES."""
    wanted = set()
    for part in str(text).split(","):
        stage = stage_of(part) if part.strip() else None
        if not stage:
            raise ToolError(
                f"{option} expects stages from {', '.join(STAGES)} separated by commas "
                f"(S3/S4 count as N3), got {text!r}"
            )
        wanted.add(stage)
    return tuple(s for s in STAGES if s in wanted)


@dataclass
class Hypnogram:
    # Per sample: 0 where unscored, k where the stage is STAGES[k - 1]. One byte a
    # sample rather than a string keeps a long night at high rates cheap.
    codes: np.ndarray
    fs: float
    source: str

    @property
    def labels(self) -> np.ndarray:
        """The stage of every sample as a string, "" where unscored."""
        return np.array(("",) + STAGES)[self.codes]

    def at(self, indices) -> np.ndarray:
        """The stage at each sample index (fractions are cut); "" where unscored, NaN or outside the recording."""
        idx = np.asarray(indices, dtype=np.float64)
        codes = np.zeros(idx.shape, dtype=np.int8)
        ok = np.isfinite(idx) & (idx >= 0) & (idx < len(self.codes))
        codes[ok] = self.codes[idx[ok].astype(np.int64)]
        return np.array(("",) + STAGES)[codes]

    def mask(self, stages) -> np.ndarray:
        """True on the samples scored as one of ``stages`` (names, or text such as "N2,N3")."""
        return np.isin(self.codes, _codes(stages))

    def minutes(self, stages) -> float:
        """Scored time in the given stages, in minutes."""
        return float(np.count_nonzero(self.mask(stages))) / self.fs / 60.0


def _codes(stages) -> list[int]:
    if isinstance(stages, str):
        stages = parse_stages(stages)
    unknown = [s for s in stages if s not in STAGES]
    if unknown:
        raise ToolError(f"unknown sleep stage {unknown[0]!r}; expected one of {', '.join(STAGES)}")
    return [STAGES.index(s) + 1 for s in stages]


@dataclass
class Epoch:
    onset: float
    duration: float
    stage: str  # "" for unscored
    where: str  # how a message points at it: "line 3", or the annotation's label

    @property
    def end(self) -> float:
        return self.onset + self.duration


def read_hypnogram(path: Path, fs: float, n_samples: int) -> Hypnogram:
    """Reads the stages of a recording of ``n_samples`` samples at ``fs`` Hz."""
    path = Path(path)
    check_input_file(path, "hypnogram", MAX_HYPNOGRAM_BYTES)
    if path.suffix.lower() in (".csv", ".tsv", ".txt"):
        epochs = _read_csv(path)
    else:
        epochs = _read_annotations(path)
    epochs.sort(key=lambda e: e.onset)
    _check_overlaps(epochs, path.name, fs)
    codes = np.zeros(n_samples, dtype=np.int8)
    for e in epochs:
        # Clipped in floating point first: a huge onset must not overflow the index.
        a = int(round(min(max(e.onset * fs, 0.0), n_samples)))
        b = int(round(min(max(e.end * fs, 0.0), n_samples)))
        codes[a:b] = STAGES.index(e.stage) + 1 if e.stage else 0
    if not codes.any():
        raise ToolError(
            f"hypnogram {path.name} scores no part of the recording "
            f"({n_samples / fs:.1f} s; its epochs must start at the recording's first sample)"
        )
    _warn_about_coverage(epochs, path.name, n_samples / fs)
    return Hypnogram(codes=codes, fs=fs, source=path.name)


def _check_overlaps(epochs: list[Epoch], name: str, fs: float) -> None:
    """Refuses epochs that overlap by half a sample or more: one of two stages would be
    scored at random, and epoch numbers given as onsets look exactly like this."""
    latest = None
    for e in epochs:
        if latest is not None and e.onset < latest.end - 0.5 / fs:
            raise ToolError(
                f"hypnogram {name}: the epochs of {latest.where} ({_s(latest.onset)}-{_s(latest.end)} s) and "
                f"{e.where} ({_s(e.onset)}-{_s(e.end)} s) overlap; onsets and durations are in seconds"
            )
        if latest is None or e.end > latest.end:
            latest = e


def _warn_about_coverage(epochs: list[Epoch], name: str, recording_s: float) -> None:
    """Warns when the hypnogram starts or ends more than a typical epoch (at most 30 s) away from
    the recording's edges: a hypnogram of another night, or of part of this one, still reads
    without error."""
    start, end = epochs[0].onset, max(e.end for e in epochs)
    slack = min(float(np.median([e.duration for e in epochs])), 30.0)
    if start > slack or abs(end - recording_s) > slack:
        warn(
            f"hypnogram {name} covers {_s(end - start)} s ({_s(start)}-{_s(end)} s) but the recording lasts "
            f"{_s(recording_s)} s; only the samples it scores are scored"
        )


def _s(seconds: float) -> str:
    return f"{seconds:.1f}" if abs(seconds) < 1e9 else f"{seconds:.3g}"


def _read_csv(path: Path) -> list[Epoch]:
    text = read_utf8(path, f"hypnogram {path.name} is not a UTF-8 text file")
    lines = text.splitlines()
    header = lines[0] if lines else ""
    delimiter = next((d for d in ",\t;" if d in header), ",")
    rows = csv.reader(io.StringIO(text), delimiter=delimiter)
    columns = [c.strip().lower() for c in next(rows, [])]
    needed = ("onset_s", "duration_s", "stage")
    if not all(c in columns for c in needed):
        shown = header if len(header) <= 60 else header[:57] + "..."
        raise ToolError(
            f"hypnogram {path.name}: expected the columns onset_s, duration_s, stage in its first line, got {shown!r}"
        )
    at = [columns.index(c) for c in needed]
    epochs = []
    for number, row in enumerate(rows, start=2):
        if not any(cell.strip() for cell in row):
            continue
        if len(row) <= max(at):
            raise ToolError(f"hypnogram {path.name}, line {number}: expected {len(columns)} columns, got {len(row)}")
        onset, duration, label = (row[i].strip() for i in at)
        values = []
        for name, value in (("onset_s", onset), ("duration_s", duration)):
            try:
                v = float(value)
            except ValueError:
                v = math.nan
            if not math.isfinite(v):
                raise ToolError(f"hypnogram {path.name}, line {number}: {name} is not a finite number: {value!r}")
            values.append(v)
        if values[0] < 0:
            raise ToolError(f"hypnogram {path.name}, line {number}: onset_s must not be negative, got {onset}")
        if values[1] <= 0:
            raise ToolError(f"hypnogram {path.name}, line {number}: duration_s must be positive, got {duration}")
        stage = stage_of(label)
        if stage is None:
            raise ToolError(
                f"hypnogram {path.name}, line {number}: unknown stage {label!r} "
                f"(expected {', '.join(STAGES)}, S3/S4 or ? for unscored)"
            )
        epochs.append(Epoch(values[0], values[1], stage, f"line {number}"))
    if not epochs:
        raise ToolError(f"hypnogram {path.name} has no epochs")
    return epochs


def _read_annotations(path: Path) -> list[Epoch]:
    import mne

    try:
        with warnings.catch_warnings(), mne.utils.use_log_level("error"):
            warnings.simplefilter("ignore")
            annotations = mne.read_annotations(path)
    except Exception as e:  # MNE reports unreadable files with many exception types
        raise ToolError(f"hypnogram {path.name} is not a readable annotation file: {one_line(e)}")
    epochs = []
    for onset, duration, label in zip(annotations.onset, annotations.duration, annotations.description):
        stage = stage_of(label)
        # Events such as "Lights off" or arousals share the file with the stages.
        if stage is None or not (math.isfinite(duration) and duration > 0):
            continue
        if not (math.isfinite(onset) and onset >= 0):
            raise ToolError(
                f"hypnogram {path.name}: annotation {label!r} starts at {onset:g} s; "
                "onsets must be finite and not before the recording"
            )
        epochs.append(Epoch(float(onset), float(duration), stage, f"{label!r} at {onset:g} s"))
    if not epochs:
        raise ToolError(f"hypnogram {path.name} holds no sleep-stage annotations (such as 'Sleep stage 3')")
    return epochs
