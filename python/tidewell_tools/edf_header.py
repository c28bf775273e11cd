"""What the recording reader takes from an EDF or BDF header itself.

MNE-Python reads these files but keeps their header to itself: its public API types every
signal as volts, whatever physical dimension the header gives it, and says nothing of the
number of data records the header declares or of an EDF+D file's gaps. Those three are
read here; everything else comes from MNE.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from pathlib import Path

from tidewell_tools import ToolError

# Bytes per stored sample of the formats whose header states the number of data records.
EDF_SAMPLE_BYTES = {"EDF": 2, "BDF": 3}
# The dimensions MNE converts to volts (the micro sign, the Greek mu, its Shift-JIS bytes
# read as Latin-1, and "u"). It returns a signal in any other dimension, "uv" and "nV"
# among them, as stored.
MNE_VOLT_DIMENSIONS = {"uV", "\u00b5V", "\u03bcV", "\x83\xcaV", "mV", "V"}
# The signals that hold EDF+ annotations, which MNE does not count as channels.
ANNOTATION_LABELS = {"EDF Annotations", "BDF Annotations"}


@dataclass
class EdfHeader:
    header_bytes: int
    n_records: int
    record_s: float
    samples_per_record: int  # of all signals together
    dimensions: list[str]  # of the signals MNE counts as channels, in their order


def read_edf_header(path: Path) -> EdfHeader | None:
    """The header of an EDF or BDF file, or None when it cannot be read (which MNE reports itself)."""
    try:
        with open(path, "rb") as f:
            head = f.read(256)
            header_bytes = int(head[184:192].decode("ascii"))
            n_records = int(head[236:244].decode("ascii"))
            record_s = float(head[244:252].decode("ascii"))
            ns = int(head[252:256].decode("ascii"))
            signals = f.read(256 * ns)
        if ns <= 0 or len(signals) != 256 * ns:
            return None
        labels = [signals[16 * i : 16 * i + 16].decode("latin-1").split("\x00")[0].strip() for i in range(ns)]
        dimensions = [signals[96 * ns + 8 * i : 96 * ns + 8 * i + 8].strip().decode("latin-1") for i in range(ns)]
        per_record = sum(int(signals[216 * ns + 8 * i : 216 * ns + 8 * i + 8].decode("ascii")) for i in range(ns))
    except (OSError, ValueError):
        return None
    return EdfHeader(
        header_bytes=header_bytes,
        n_records=n_records,
        record_s=record_s,
        samples_per_record=per_record,
        dimensions=[d for label, d in zip(labels, dimensions) if label not in ANNOTATION_LABELS],
    )


def check_edf_data_length(path: Path, kind: str, header: EdfHeader) -> None:
    """Refuses an EDF or BDF file whose data do not fill exactly the records its header declares.

    MNE infers the length of a file cut short from its size and reads on with a warning,
    and reads no further than the header says from a file with more data: either way a
    night would be replayed as something other than what was recorded, in silence.
    """
    try:
        data_bytes = os.path.getsize(path) - header.header_bytes
    except OSError:
        return
    n_records, record_s = header.n_records, header.record_s
    record_bytes = header.samples_per_record * EDF_SAMPLE_BYTES[kind]
    # -1 records: a recorder that never finished its header; the file size is all there is.
    if n_records < 0 or record_bytes <= 0 or not (math.isfinite(record_s) and record_s > 0):
        return
    if data_bytes == n_records * record_bytes:
        return
    header_s = n_records * record_s
    data_s = max(data_bytes, 0) / record_bytes * record_s
    fault = "it was cut short or is damaged" if data_s < header_s else "it is damaged or its header is wrong"
    raise ToolError(
        f"{path.name}: its header says {header_s:.6g} s of data ({n_records:,} records) "
        f"but the file holds {data_s:.6g} s; {fault}"
    )


def continuous(path: Path) -> bool:
    """False for an EDF+D/BDF+D file whose data records leave gaps.

    MNE reads such a file as if its records were back to back; edfio checks the
    record times, and is asked only when the header declares the file discontinuous.
    """
    with open(path, "rb") as f:
        reserved = f.read(256)[192:197]
    if reserved not in (b"EDF+D", b"BDF+D"):
        return True
    import edfio

    try:
        read = edfio.read_bdf if reserved == b"BDF+D" else edfio.read_edf
        return bool(read(path).is_continuous)
    except Exception:  # record times that cannot be read cannot be trusted either
        return False
