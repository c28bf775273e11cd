"""Time of tidewell-tune on one synthetic night: 200 trials over 8 hours at 250 Hz by default.

The night is the replay tool's seeded synthetic deep sleep, stretched to the given length.
The tuner runs as a user would run it, on its default local Dask cluster (one worker per
core), so the figure includes starting the cluster, the offline phase, shipping the search
part to the workers, the search and the final replays. Besides the wall time the script gives
the processor time of the tuner and its workers, which tells what the run would take on an
otherwise idle machine when other work shares the cores.

Dask opens sockets, so the script runs only in a network namespace with loopback alone:

    unshare -n bash -c 'ip link set lo up; .venv/bin/python bench/tune_bench.py [--hours 8] [--trials 200]'
"""

import argparse
import json
import os
import resource
import socket
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from tidewell_tools import synthetic, tune


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--hours", type=float, default=8.0)
    p.add_argument("--fs", type=float, default=250.0)
    p.add_argument("--trials", type=int, default=200)
    p.add_argument("--workers", type=int, default=os.cpu_count() or 1)
    args = p.parse_args()
    if [name for _, name in socket.if_nameindex()] != ["lo"]:
        print(
            "tune_bench: run inside a network namespace with loopback alone (unshare -n, ip link set lo up)",
            file=sys.stderr,
        )
        return 1

    with tempfile.TemporaryDirectory(prefix="tune-bench-") as d:
        night = Path(d) / "night.npy"
        np.save(night, synthetic.generate(duration_s=args.hours * 3600.0, fs=args.fs).samples)
        out = Path(d) / "out"
        cpu0 = _cpu_s()
        t0 = time.perf_counter()
        code = tune.main(
            [
                str(night),
                "--fs",
                str(args.fs),
                "--trials",
                str(args.trials),
                "--workers",
                str(args.workers),
                "--out",
                str(out),
            ]
        )
        wall = time.perf_counter() - t0
        cpu = _cpu_s() - cpu0
        if code != 0:
            return code
        run = json.loads((out / "summary.json").read_text())["run"]
    print()
    print(f"{args.trials} trials, {args.hours:g} h at {args.fs:g} Hz, {run['workers']} workers")
    print(f"  search            {run['search_s']:.1f} s")
    print(f"  whole run         {wall:.1f} s wall, {cpu:.1f} s processor time of the tuner and its workers")
    print(f"  on idle cores     about {cpu / args.workers:.0f} s")
    return 0


def _cpu_s() -> float:
    self_, children = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return self_.ru_utime + self_.ru_stime + children.ru_utime + children.ru_stime


if __name__ == "__main__":
    sys.exit(main())
