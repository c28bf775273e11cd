"""Reading one channel of a recording, in µV, from the files labs store.

One reader serves every tool: EDF/EDF+, BDF, GDF, BrainVision (.vhdr), FIF and
EEGLAB (.set) through MNE-Python, plus single-column text/CSV and .npy files.
Voltages are converted to µV; text and .npy samples are taken as µV already.
Every problem is a ToolError of one line that names the file and, for text, the
offending line: a missing or unreadable file, an unknown channel, a sampling rate
that is no plausible number of Hz, a sample that is not finite, an EDF or BDF file
whose data are shorter or longer than its header says, or a recording that would
not fit in memory (checked before its samples are read).
"""

from __future__ import annotations

import math
import os
import resource
import stat
import warnings
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from tidewell_tools import ToolError
from tidewell_tools.edf_header import (
    EDF_SAMPLE_BYTES,
    MNE_VOLT_DIMENSIONS,
    check_edf_data_length,
    continuous,
    read_edf_header,
)
from tidewell_tools.reference import check_reference, derivation

# Suffixes read through MNE-Python, with the name a message gives the format.
MNE_FORMATS = {
    ".edf": "EDF",
    ".bdf": "BDF",
    ".gdf": "GDF",
    ".vhdr": "BrainVision",
    ".fif": "FIF",
    ".fif.gz": "FIF",
    ".set": "EEGLAB",
}
# Formats whose channels may each have their own rate: MNE would resample every
# channel to the highest one unless only the wanted channel is opened.
PER_CHANNEL_RATE = {".edf", ".bdf", ".gdf"}

# Sampling rates outside this range are a damaged header or a typing error, not an amplifier.
FS_MIN_HZ = 1.0
FS_MAX_HZ = 100_000.0

# Rough memory a replay holds per sample: the float64 samples, the Python floats
# handed to run_chunk, the engine's filter traces, and the offline band-pass and
# analytic signal with their temporaries. Text adds its lines as Python strings,
# about 40 bytes of memory per byte of file over the whole run.
REPLAY_BYTES_PER_SAMPLE = 200
TEXT_BYTES_PER_FILE_BYTE = 40


@dataclass
class Recording:
    samples: np.ndarray  # float64, one channel
    fs: float
    source: str  # what the summary calls it
    channel: str = ""
    unit: str = "µV"
    notes: list[str] = field(default_factory=list)
    reference: list[str] = field(default_factory=list)  # labels whose mean was subtracted from the channel

    @property
    def duration_s(self) -> float:
        return len(self.samples) / self.fs

    @property
    def derivation(self) -> str:
        return derivation(self.channel, self.reference)


def check_fs(fs: float | None, what: str = "--fs") -> float:
    if fs is None:
        raise ToolError(f"{what} is required")
    if not (math.isfinite(fs) and fs > 0):
        raise ToolError(f"{what} must be a positive number of Hz, got {fs:g}")
    if not FS_MIN_HZ <= fs <= FS_MAX_HZ:
        raise ToolError(f"{what} must lie between {FS_MIN_HZ:g} and {FS_MAX_HZ:g} Hz, got {fs:g}")
    return float(fs)


def available_memory() -> int | None:
    """Bytes this process can still allocate, or None where the system does not tell."""
    limits = []
    try:
        with open("/proc/meminfo", encoding="ascii") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    limits.append(int(line.split()[1]) * 1024)
    except (OSError, ValueError):
        pass
    soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    if soft != resource.RLIM_INFINITY:
        try:
            with open("/proc/self/statm", encoding="ascii") as f:
                used = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
            limits.append(max(0, soft - used))
        except (OSError, ValueError):
            pass
    return min(limits) if limits else None


def check_fits_in_memory(need_bytes: float, what: str) -> None:
    available = available_memory()
    if available is not None and need_bytes > available:
        raise ToolError(
            f"{what} does not fit in memory: it needs about {_size(need_bytes)}, and {_size(available)} are available"
        )


def _size(n: float) -> str:
    for unit, scale in (("TB", 1e12), ("GB", 1e9), ("MB", 1e6)):
        if n >= scale:
            return f"{n / scale:,.1f} {unit}"
    return f"{n / 1e3:,.1f} kB"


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


def read_recording(
    path: Path, fs: float | None = None, channel: str | int | None = None, reference: list[str] | None = None
) -> Recording:
    """Reads one channel of ``path``.

    ``fs`` is required for text and .npy files and, for the other formats, must match
    the file's rate when given. ``channel`` is a label (exact, else ignoring case) or a
    0-based index; by default the first channel is read. With ``reference`` (labels or
    indices alike) the mean of those channels is subtracted from it, sample by sample.
    """
    path = Path(path)
    size = check_input_file(path, "recording")
    kind = _mne_format(path)
    if kind is not None:
        rec = _read_mne(path, channel, kind, reference or [])
        if fs is not None and not math.isclose(fs, rec.fs, rel_tol=1e-9):
            raise ToolError(
                f"--fs {fs:g} Hz does not match the sampling rate in {path.name} "
                f"({rec.fs:g} Hz for channel {rec.channel!r})"
            )
    else:
        for given, option in ((channel, "--channel"), (reference, "--reference")):
            if given is not None:
                raise ToolError(
                    f"{option} applies to files with several channels (such as EDF); {path.name} has a single column"
                )
        if fs is None:
            raise ToolError(f"--fs is required for {path.name}: text and .npy files do not carry a sampling rate")
        fs = check_fs(fs)
        if path.suffix.lower() == ".npy":
            samples = _read_npy(path)
        else:
            check_fits_in_memory(size * TEXT_BYTES_PER_FILE_BYTE, f"recording {path.name}")
            samples = _read_text(path)
        rec = Recording(samples=samples, fs=fs, source=path.name)
    if rec.samples.size == 0:
        raise ToolError(f"recording is empty: {path}")
    return rec


def _mne_format(path: Path) -> str | None:
    name = path.name.lower()
    return next((kind for suffix, kind in MNE_FORMATS.items() if name.endswith(suffix)), None)


def read_utf8(path: Path, not_text: str) -> str:
    """The text of a UTF-8 file (a leading byte-order mark dropped); `not_text` is the error
    message when it is not one."""
    try:
        return path.read_text(encoding="utf-8-sig")
    except UnicodeDecodeError:
        raise ToolError(not_text)
    except OSError as e:
        raise ToolError(f"cannot read {path}: {e.strerror or e}")


def _read_text(path: Path) -> np.ndarray:
    text = read_utf8(path, f"{path.name} is not a UTF-8 text file (give .npy or .edf recordings their suffix)")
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
                shown = _shown(s)
                if "," in s or ";" in s or "\t" in s:
                    raise ToolError(f"{path.name}, line {number}: expected a single column of numbers, got {shown!r}")
                raise ToolError(f"{path.name}, line {number}: not a number: {shown!r}")
        values = np.array([float(s) for _, s in numbered], dtype=np.float64)
    bad = np.flatnonzero(~np.isfinite(values))
    if bad.size:
        number = numbered[bad[0]][0]
        raise ToolError(f"{path.name}, line {number}: not a finite number: {_shown(numbered[bad[0]][1])!r}")
    return values


def _shown(line: str) -> str:
    return line if len(line) <= 40 else line[:37] + "..."


def _is_number(s: str) -> bool:
    try:
        float(s)
    except ValueError:
        return False
    return True


def _read_npy(path: Path) -> np.ndarray:
    try:
        # Mapped first, so that the size is known before anything is read.
        arr = np.load(path, mmap_mode="r", allow_pickle=False)
    except (ValueError, OSError, EOFError) as e:
        raise ToolError(f"{path.name} is not a readable .npy file: {one_line(e)}")
    if not isinstance(arr, np.ndarray):
        raise ToolError(f"{path.name} holds several arrays; save one channel with numpy.save")
    check_fits_in_memory(arr.size * REPLAY_BYTES_PER_SAMPLE, f"recording {path.name}")
    if arr.ndim == 2 and 1 in arr.shape:
        arr = arr.reshape(-1)
    if arr.ndim != 1:
        raise ToolError(f"{path.name} holds an array of shape {arr.shape}; expected one channel (1-D)")
    if not (np.issubdtype(arr.dtype, np.number) or arr.dtype == np.bool_) or np.iscomplexobj(arr):
        raise ToolError(f"{path.name} holds {arr.dtype} values; expected real numbers")
    try:
        values = np.array(arr, dtype=np.float64)
    except (ValueError, OSError) as e:  # a file cut short fails only when the map is read
        raise ToolError(f"{path.name} is not a readable .npy file: {one_line(e)}")
    bad = np.flatnonzero(~np.isfinite(values))
    if bad.size:
        raise ToolError(f"{path.name}: sample {bad[0]} is not a finite number ({values[bad[0]]})")
    return values


def _read_mne(path: Path, channel: str | int | None, kind: str, reference: list[str]) -> Recording:
    import mne

    def open_raw(**kwargs):
        # MNE reports damaged headers with many exception types, and talks on
        # standard error through warnings and its logger; a tool prints one line.
        try:
            with warnings.catch_warnings(), mne.utils.use_log_level("error"):
                warnings.simplefilter("ignore")
                return mne.io.read_raw(path, preload=False, verbose="error", **kwargs)
        except Exception as e:
            raise ToolError(f"{path.name} is not a readable {kind} file: {one_line(e)}")

    raw = open_raw()
    edf = read_edf_header(path) if kind in EDF_SAMPLE_BYTES else None
    if edf is not None:
        check_edf_data_length(path, kind, edf)
    labels = list(raw.ch_names)
    if not labels:
        raise ToolError(f"recording is empty: {path} has no signals")
    index = _channel_in(labels, channel, path.name)
    refs = [_channel_in(labels, r, path.name) for r in reference]
    check_reference(index, refs, labels[index], f"in {path.name}")
    name = labels[index]
    names = [name] + [labels[i] for i in refs]
    notes = [first_channel_note(name, len(labels))] if channel is None and len(labels) > 1 else []
    if any(path.name.lower().endswith(s) for s in PER_CHANNEL_RATE) and len(labels) > 1:
        # Opened together, channels of different rates would all be resampled to the highest.
        own_rate = open_raw(include=[name]).info["sfreq"] if refs else None
        for other in names[1:]:
            rate = open_raw(include=[other]).info["sfreq"]
            if rate != own_rate:
                raise ToolError(
                    f"reference channel {other!r} of {path.name} is sampled at {rate:g} Hz, channel {name!r} at {own_rate:g} Hz"
                )
        raw = open_raw(include=names)
        # The channels come in file order, under names MNE may have changed to tell twins apart.
        in_file_order = sorted([index] + refs)
        picks = [in_file_order.index(i) for i in [index] + refs]
    else:
        picks = [index] + refs
    fs = check_fs(float(raw.info["sfreq"]), f"the sampling rate of {path.name}")
    if kind in EDF_SAMPLE_BYTES and not continuous(path):
        # Streaming across a gap would feed the causal filter a step that a live
        # host never sees; the lab should export the continuous segments instead.
        raise ToolError(
            f"{path.name} is a discontinuous EDF+D recording; export its continuous segments as separate files"
        )
    check_fits_in_memory(raw.n_times * (REPLAY_BYTES_PER_SAMPLE + 8 * len(refs)), f"recording {path.name}")
    try:
        with warnings.catch_warnings(), mne.utils.use_log_level("error"), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            data = raw.get_data(picks=picks).astype(np.float64, copy=False)
    except Exception as e:
        raise ToolError(f"cannot read channel {name!r} of {path.name}: {one_line(e)}")
    # The header's dimensions, when they line up with MNE's channels.
    dimensions = edf.dimensions if edf is not None and len(edf.dimensions) == len(labels) else None
    units = []
    for row, (pick, label, at) in enumerate(zip(picks, names, [index] + refs)):
        volts, unit = _unit(raw, pick, dimensions[at] if dimensions else None)
        if volts:
            with np.errstate(over="ignore"):
                data[row] *= 1e6
        units.append(unit)
        bad = np.flatnonzero(~np.isfinite(data[row]))
        if bad.size:
            # EDF-like formats scale digital values by the header's physical range.
            hint = "; the header's physical range may be damaged" if kind in ("EDF", "BDF", "GDF") else ""
            raise ToolError(
                f"{path.name}: sample {bad[0]} of channel {label!r} is not a finite number ({data[row][bad[0]]}){hint}"
            )
    if refs:
        if len(set(units)) > 1:
            listed = ", ".join(f"{label!r} in {unit}" for label, unit in zip(names, units))
            raise ToolError(f"cannot subtract channels stored in different units in {path.name}: {listed}")
        with np.errstate(over="ignore"):
            samples = data[0] - data[1:].mean(axis=0)
    else:
        samples = data[0]
    return Recording(
        samples=samples, fs=fs, source=path.name, channel=name, unit=units[0], notes=notes, reference=names[1:]
    )


def _unit(raw, pick: int, dimension: str | None) -> tuple[bool, str]:
    """Whether MNE returns channel `pick` of `raw` in volts, and the unit its values are
    given in once volts are turned into µV.

    `dimension` is an EDF or BDF signal's own, which MNE's public API does not give: it
    types every such signal as volts and returns it in volts only in the dimensions it
    converts. A channel in any other unit is left as stored, and so is its unit's name.
    """
    from mne.io.constants import FIFF

    volts = raw.info["chs"][pick]["unit"] == FIFF.FIFF_UNIT_V
    if dimension is not None:
        volts = volts and dimension in MNE_VOLT_DIMENSIONS
        return volts, "uV" if volts else dimension or "(no unit)"
    if volts:
        return True, "uV"
    # The unit's name as the file gave it, which MNE keeps only in a private attribute;
    # without it the channel is merely shown without a unit.
    stored = getattr(raw, "_orig_units", {}).get(raw.ch_names[pick])
    return False, stored if stored not in (None, "", "n/a") else "(no unit)"


def channel_index(labels: list[str], wanted: str | int | None) -> int | None:
    """Where the wanted channel sits among ``labels``, or None when it is not there.

    A label is matched exactly, else ignoring case (spaces around either ignored), else
    taken as a 0-based index; without a wanted channel the first one is taken.
    """
    if wanted is None:
        return 0
    wanted = str(wanted).strip()
    for same in (lambda a, b: a == b, lambda a, b: a.lower() == b.lower()):
        matches = [i for i, label in enumerate(labels) if same(label.strip(), wanted)]
        if matches:
            return matches[0]
    if wanted.isdigit() and int(wanted) < len(labels):
        return int(wanted)
    return None


def _channel_in(labels: list[str], wanted: str | int | None, name: str) -> int:
    index = channel_index(labels, wanted)
    if index is None:
        raise ToolError(f"channel {wanted!r} not found in {name}; channels: {', '.join(labels)}")
    return index


def first_channel_note(label: str | int, count: int) -> str:
    return f"channel {label!r} is the first of {count}; choose another with --channel"


def one_line(message: object) -> str:
    """A message from a library as one line of reasonable length, for a ToolError."""
    text = " ".join(str(message).split()) or type(message).__name__
    return text if len(text) <= 300 else text[:297] + "..."
