#!/usr/bin/env python3
"""Converts a folder tree of audio files to one sample rate, in parallel on a Dask cluster.

    convert_dataset.py SOURCE TARGET --rate 16000                    # local cluster, all cores
    convert_dataset.py SOURCE TARGET --rate 16000 --scheduler tcp://head:8786
    convert_dataset.py SOURCE TARGET --rate 16000 --workers 0        # one process, no Dask

Every file under SOURCE whose container holds PCM or float samples (WAV, FLAC, AIFF, W64,
RF64, CAF, AU) is written to the same relative path under TARGET, in the same container and
sample format, at the new rate. 16- and 24-bit integers are converted as integers
(with --dither, dithered to their own word length), 32-bit integers and floats at full
resolution. The result of a file does not depend on where it was converted: a cluster run
gives the same bytes as a run in one process.

The files travel to the workers and back as bytes through the scheduler, so the workers need
no shared file system: on a multi-machine cluster (`dask scheduler` on one machine,
`dask worker tcp://head:8786` on each) they only need this package, numpy and soundfile.
Files that cannot be read or written are reported and skipped; the exit status is then 1.
"""

from __future__ import annotations

import argparse
import io
import os
import sys
from pathlib import Path
from typing import Iterator, Optional

import numpy as np
import soundfile as sf

import vorl

EXTENSIONS = {".wav", ".wave", ".flac", ".aif", ".aiff", ".aifc", ".w64", ".rf64", ".caf", ".au", ".snd"}

# Sample format of a file -> the dtype its samples are read, converted and written as.
DTYPES = {"PCM_16": "int16", "PCM_24": "int32", "PCM_32": "int32", "FLOAT": "float32", "DOUBLE": "float64"}


def convert_bytes(data: bytes, rate: int, quality: str, dither: Optional[str]) -> bytes:
    """One audio file's bytes converted to rate, in its own container and sample format."""
    with sf.SoundFile(io.BytesIO(data)) as source:
        if source.subtype not in DTYPES:
            raise ValueError(f"sample format {source.subtype} is not converted (only {', '.join(DTYPES)})")
        dtype = DTYPES[source.subtype]
        container, subtype, in_rate = source.format, source.subtype, source.samplerate
        samples = source.read(dtype=dtype, always_2d=True)

    word = {"PCM_16": 16, "PCM_24": 24}.get(subtype)
    converted = vorl.resample(samples, in_rate, rate, quality=quality,
                              dither=dither if word else None, bits=word if dither else None)
    if subtype == "PCM_24" and not dither:
        # 24-bit samples arrive as int32 with 8 zero bits below; round back onto that grid.
        wide = (converted.astype(np.int64) + 128) >> 8
        converted = (np.clip(wide, -(2**23), 2**23 - 1) << 8).astype(np.int32)

    out = io.BytesIO()
    with sf.SoundFile(out, "w", samplerate=rate, channels=samples.shape[1], format=container,
                      subtype=subtype) as target:
        omit_peak_chunk(target)
        target.write(converted)
    return out.getvalue()


# libsndfile's command that turns off the PEAK chunk of float files: the chunk holds the time
# of writing, so without this the same conversion gives different bytes on every run.
SFC_SET_ADD_PEAK_CHUNK = 0x1050


def omit_peak_chunk(target: sf.SoundFile) -> None:
    if target.subtype in ("FLOAT", "DOUBLE"):
        sf._snd.sf_command(target._file, SFC_SET_ADD_PEAK_CHUNK, sf._ffi.NULL, 0)


def find_files(source: Path) -> Iterator[Path]:
    for folder, subfolders, files in os.walk(source):
        subfolders.sort()
        for name in sorted(files):
            if Path(name).suffix.lower() in EXTENSIONS:
                yield Path(folder, name).relative_to(source)


def write_atomically(path: Path, data: bytes) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    partial = path.with_name(f".{path.name}.partial")
    partial.write_bytes(data)
    partial.replace(path)


class Run:
    """The files to convert and the outcome of each."""

    def __init__(self, args: argparse.Namespace) -> None:
        self.args = args
        self.failed = 0
        self.converted = 0

    def jobs(self) -> Iterator[tuple[Path, bytes]]:
        for relative in find_files(self.args.source):
            target = self.args.target / relative
            if target.exists() and not self.args.overwrite:
                print(f"{relative}: {target} exists, skipped (--overwrite replaces it)", file=sys.stderr)
                continue
            yield relative, (self.args.source / relative).read_bytes()

    def done(self, relative: Path, result: bytes | None, error: BaseException | None) -> None:
        if error is not None:
            self.failed += 1
            print(f"{relative}: {type(error).__name__}: {error}", file=sys.stderr)
            return
        write_atomically(self.args.target / relative, result)
        self.converted += 1
        if self.args.verbose:
            print(f"{relative}: converted")

    def settings(self) -> tuple[int, str, Optional[str]]:
        return self.args.rate, self.args.quality, self.args.dither


def run_here(run: Run) -> None:
    for relative, data in run.jobs():
        try:
            result = convert_bytes(data, *run.settings())
        except Exception as error:  # reported per file, like a failed task on a cluster
            run.done(relative, None, error)
        else:
            run.done(relative, result, None)


def run_on_cluster(run: Run, client) -> None:
    from dask.distributed import as_completed

    # Keep about two files per worker thread in flight, so memory stays bounded however
    # large the dataset is.
    threads = sum(client.nthreads().values()) or 1
    window = 2 * threads
    pending = as_completed()
    names = {}
    jobs = run.jobs()

    def submit_next() -> bool:
        job = next(jobs, None)
        if job is None:
            return False
        relative, data = job
        future = client.submit(convert_bytes, client.scatter(data), *run.settings(), pure=False)
        names[future.key] = relative
        pending.add(future)
        return True

    while len(names) < window and submit_next():
        pass
    for future in pending:
        relative = names.pop(future.key)
        try:
            result = future.result()
        except Exception as error:
            run.done(relative, None, error)
        else:
            run.done(relative, result, None)
        future.release()
        submit_next()


def parse_arguments(argv: Optional[list[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("source", type=Path, help="folder tree of audio files")
    parser.add_argument("target", type=Path, help="folder for the converted tree (created if missing)")
    parser.add_argument("--rate", type=int, required=True, help="output sample rate in Hz")
    parser.add_argument("--quality", choices=["fast", "good", "high"], default="good")
    parser.add_argument("--dither", choices=["tpdf", "shaped"], help="dither 16- and 24-bit output")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="address of a running Dask scheduler")
    where.add_argument("--workers", type=int, default=None,
                       help="worker processes of a local cluster (default: one per core; 0: no Dask)")
    parser.add_argument("--threads-per-worker", type=int, default=1)
    parser.add_argument("--overwrite", action="store_true", help="replace existing files under TARGET")
    parser.add_argument("-v", "--verbose", action="store_true", help="name every converted file")
    args = parser.parse_args(argv)
    if args.source.resolve() == args.target.resolve():
        parser.error("TARGET must differ from SOURCE")
    if not args.source.is_dir():
        parser.error(f"{args.source} is not a folder")
    return args


def main(argv: Optional[list[str]] = None) -> int:
    args = parse_arguments(argv)
    run = Run(args)
    if args.workers == 0 and not args.scheduler:
        run_here(run)
    else:
        import logging

        from dask.distributed import Client, LocalCluster

        if args.scheduler:
            with Client(args.scheduler) as client:
                run_on_cluster(run, client)
        else:
            workers = args.workers or os.cpu_count() or 1
            # Loopback only, no dashboard: a laptop's cluster needs no open ports.
            with LocalCluster(n_workers=workers, threads_per_worker=args.threads_per_worker, processes=True,
                              host="127.0.0.1", dashboard_address=None, silence_logs=logging.ERROR) as cluster, \
                    Client(cluster) as client:
                run_on_cluster(run, client)
    print(f"{run.converted} file(s) converted, {run.failed} failed", file=sys.stderr)
    return 1 if run.failed else 0


if __name__ == "__main__":
    sys.exit(main())
