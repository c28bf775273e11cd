"""Reading one channel of a recording from text, NumPy or EDF files.

Every reader returns the samples as given (µV for EEG) and raises ToolError
with a message that names the file and, for text, the offending line.
"""

from __future__ import annotations

import math
import os
import stat
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from tidewell_tools import ToolError

EDF_SUFFIXES = {".edf": "read_edf", ".bdf": "read_bdf"}


@dataclass
class Recording:
    samples: np.ndarray  # float64, one channel
    fs: float
    source: str  # what the summary calls it
    channel: str = ""
    unit: str = "µV"
    # Sample indices at which a new continuous stretch begins (0 always does).
    stretch_starts: list[int] = field(default_factory=lambda: [0])
    notes: list[str] = field(default_factory=list)

    @property
    def duration_s(self) -> float:
        return len(self.samples) / self.fs


def check_fs(fs: float | None, what: str = "--fs") -> float:
    if fs is None:
        raise ToolError(f"{what} is required")
    if not (math.isfinite(fs) and fs > 0):
        raise ToolError(f"{what} must be a positive number of Hz, got {fs:g}")
    return float(fs)


def check_input_file(path: Path, what: str, max_bytes: int | None = None) -> int:
    """Checks that ``path`` is a regular file (of at most ``max_bytes``) and returns its size.

    Devices and pipes are refused: /dev/zero would otherwise be read until memory runs out.
    """
    try:
        st = os.stat(path)
    except FileNotFoundError:
        raise ToolError(f"{what} not found: {path}")
    except OSError as e:
        raise ToolError(f"cannot read {what} {path}: {e.strerror or e}")
    if stat.S_ISDIR(st.st_mode):
        raise ToolError(f"{what} is a directory, not a file: {path}")
    if not stat.S_ISREG(st.st_mode):
        raise ToolError(f"{what} is not a regular file: {path}")
    if max_bytes is not None and st.st_size > max_bytes:
        raise ToolError(f"{what} {path.name} is too large ({st.st_size:,} bytes; at most {max_bytes:,})")
    return st.st_size


def read_recording(path: Path, fs: float | None = None, channel: str | None = None) -> Recording:
    check_input_file(path, "recording")
    suffix = path.suffix.lower()
    if suffix in EDF_SUFFIXES:
        rec = _read_edf(path, channel, EDF_SUFFIXES[suffix])
        if fs is not None and not math.isclose(fs, rec.fs, rel_tol=1e-9):
            raise ToolError(
                f"--fs {fs:g} Hz does not match the sampling rate in {path.name} "
                f"({rec.fs:g} Hz for channel {rec.channel!r})"
            )
    else:
        if channel is not None:
            raise ToolError(f"--channel applies to EDF files only; {path.name} has a single column")
        if fs is None:
            raise ToolError(f"--fs is required for {path.name}: text and .npy files do not carry a sampling rate")
        fs = check_fs(fs)
        samples = _read_npy(path) if suffix == ".npy" else _read_text(path)
        rec = Recording(samples=samples, fs=fs, source=path.name)
    if rec.samples.size == 0:
        raise ToolError(f"recording is empty: {path}")
    return rec


def _read_text(path: Path) -> np.ndarray:
    try:
        text = path.read_text(encoding="utf-8-sig")
    except UnicodeDecodeError:
        raise ToolError(f"{path.name} is not a UTF-8 text file (give .npy or .edf recordings their suffix)")
    except OSError as e:
        raise ToolError(f"cannot read {path}: {e.strerror or e}")
    lines = text.splitlines()
    numbered = [(i + 1, line.strip()) for i, line in enumerate(lines) if line.strip()]
    if numbered and not _is_number(numbered[0][1]):
        # One header line naming the unit or the channel ("uV") is common in exports.
        numbered = numbered[1:]
    try:
        values = np.array([s for _, s in numbered], dtype=np.float64)
    except ValueError:
        values = None
    if values is None:
        for number, s in numbered:
            if not _is_number(s):
                shown = s if len(s) <= 40 else s[:37] + "..."
                if "," in s or ";" in s or "\t" in s:
                    raise ToolError(
                        f"{path.name}, line {number}: expected a single column of numbers, got {shown!r}"
                    )
                raise ToolError(f"{path.name}, line {number}: not a number: {shown!r}")
        values = np.array([float(s) for _, s in numbered], dtype=np.float64)
    bad = np.flatnonzero(~np.isfinite(values))
    if bad.size:
        number = numbered[bad[0]][0]
        raise ToolError(f"{path.name}, line {number}: not a finite number: {numbered[bad[0]][1]!r}")
    return values


def _is_number(s: str) -> bool:
    try:
        float(s)
    except ValueError:
        return False
    return True


def _read_npy(path: Path) -> np.ndarray:
    try:
        arr = np.load(path, allow_pickle=False)
    except (ValueError, OSError, EOFError) as e:
        raise ToolError(f"{path.name} is not a readable .npy file: {e}")
    if not isinstance(arr, np.ndarray):
        raise ToolError(f"{path.name} holds several arrays; save one channel with numpy.save")
    if arr.ndim == 2 and 1 in arr.shape:
        arr = arr.reshape(-1)
    if arr.ndim != 1:
        raise ToolError(f"{path.name} holds an array of shape {arr.shape}; expected one channel (1-D)")
    if not (np.issubdtype(arr.dtype, np.number) or arr.dtype == np.bool_) or np.iscomplexobj(arr):
        raise ToolError(f"{path.name} holds {arr.dtype} values; expected real numbers")
    values = arr.astype(np.float64)
    bad = np.flatnonzero(~np.isfinite(values))
    if bad.size:
        raise ToolError(f"{path.name}: sample {bad[0]} is not a finite number ({values[bad[0]]})")
    return values


def _read_edf(path: Path, channel: str | None, reader_name: str) -> Recording:
    import edfio

    try:
        edf = getattr(edfio, reader_name)(path)
    except Exception as e:  # edfio reports malformed headers with several exception types
        raise ToolError(f"{path.name} is not a readable EDF file: {e}")
    signals = list(edf.signals)
    if not signals:
        raise ToolError(f"recording is empty: {path} has no signals")
    labels = [s.label.strip() for s in signals]
    notes = []
    if channel is None:
        index = 0
        if len(signals) > 1:
            notes.append(f"channel {labels[0]!r} is the first of {len(signals)}; choose another with --channel")
    else:
        wanted = channel.strip()
        matches = [i for i, label in enumerate(labels) if label == wanted]
        if not matches:
            matches = [i for i, label in enumerate(labels) if label.lower() == wanted.lower()]
        if not matches:
            raise ToolError(f"channel {channel!r} not found in {path.name}; channels: {', '.join(labels)}")
        index = matches[0]
    signal = signals[index]
    try:
        samples = np.asarray(signal.data, dtype=np.float64)
    except Exception as e:
        raise ToolError(f"cannot read channel {labels[index]!r} of {path.name}: {e}")
    fs = float(signal.sampling_frequency)
    try:
        continuous = edf.is_continuous
    except Exception:
        continuous = True
    if not continuous:
        # Streaming across a gap would feed the causal filter a step that a live
        # host never sees; the lab should export the continuous segments instead.
        raise ToolError(f"{path.name} is a discontinuous EDF+D recording; export its continuous segments as separate files")
    return Recording(
        samples=samples,
        fs=fs,
        source=path.name,
        channel=labels[index],
        unit=signal.physical_dimension.strip() or "(no unit)",
        notes=notes,
    )

