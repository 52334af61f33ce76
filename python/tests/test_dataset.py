"""The dataset example on a local Dask cluster of two workers equals a conversion in one
process, file for file and byte for byte."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import vorl
from signals import tones

sf = pytest.importorskip("soundfile", reason="python3-soundfile is not installed")
pytest.importorskip("distributed", reason="python3-distributed is not installed")

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "convert_dataset.py"
RATE = 22050

# relative path, rate, channels, container, sample format, read as
FILES = [
    ("one.wav", 44100, 2, "WAV", "PCM_16", "int16"),
    ("speech/two.wav", 48000, 1, "WAV", "FLOAT", "float32"),
    ("speech/deeper/three.flac", 96000, 2, "FLAC", "PCM_24", "int32"),
    ("music/four.wav", 16000, 3, "WAV", "PCM_32", "int32"),
    ("music/five.w64", 32000, 1, "W64", "DOUBLE", "float64"),
    ("music/six.aiff", 8000, 2, "AIFF", "PCM_16", "int16"),
]


def make_dataset(root: Path) -> None:
    for i, (relative, rate, channels, container, subtype, _) in enumerate(FILES):
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        samples = tones(rate * 3 // 10 + i, channels, rate, seed=60 + i)
        sf.write(path, samples, rate, format=container, subtype=subtype)
    (root / "speech" / "notes.txt").write_text("not audio")


def convert(source: Path, target: Path, *options: str) -> subprocess.CompletedProcess:
    command = [sys.executable, str(EXAMPLE), str(source), str(target), "--rate", str(RATE), *options]
    return subprocess.run(command, capture_output=True, text=True, timeout=300, check=False)


def test_cluster_of_two_workers_equals_one_process(tmp_path):
    source = tmp_path / "source"
    make_dataset(source)
    here = convert(source, tmp_path / "here", "--workers", "0", "--dither", "shaped")
    assert here.returncode == 0, here.stderr
    cluster = convert(source, tmp_path / "cluster", "--workers", "2", "--dither", "shaped")
    assert cluster.returncode == 0, cluster.stderr
    assert f"{len(FILES)} file(s) converted, 0 failed" in cluster.stderr

    written = sorted(str(p.relative_to(tmp_path / "cluster")) for p in (tmp_path / "cluster").rglob("*") if p.is_file())
    assert written == sorted(relative for relative, *_ in FILES)
    for relative, rate, channels, container, subtype, dtype in FILES:
        produced = tmp_path / "cluster" / relative
        assert produced.read_bytes() == (tmp_path / "here" / relative).read_bytes(), relative
        info = sf.info(produced)
        assert (info.samplerate, info.channels, info.format, info.subtype) == (RATE, channels, container, subtype)
        frames_in = sf.info(source / relative).frames
        assert info.frames == vorl.output_frames(frames_in, rate, RATE)


def test_samples_equal_vorl_resample_of_the_input(tmp_path):
    source = tmp_path / "source"
    make_dataset(source)
    done = convert(source, tmp_path / "out", "--workers", "0", "--quality", "high")
    assert done.returncode == 0, done.stderr
    for relative, rate, channels, container, subtype, dtype in FILES:
        if subtype == "PCM_24":
            continue  # rounded onto the 24-bit grid after conversion
        x, _ = sf.read(source / relative, dtype=dtype, always_2d=True)
        y, out_rate = sf.read(tmp_path / "out" / relative, dtype=dtype, always_2d=True)
        assert out_rate == RATE
        np.testing.assert_array_equal(y, vorl.resample(x, rate, RATE, quality="high"), err_msg=relative)


def test_unreadable_files_are_reported_and_the_rest_converted(tmp_path):
    source = tmp_path / "source"
    make_dataset(source)
    (source / "broken.wav").write_bytes(b"RIFF\x10\x00\x00\x00WAVEjunk")
    sf.write(source / "music" / "bytes.wav", np.zeros((100, 1), np.int16), 8000, subtype="PCM_U8")
    done = convert(source, tmp_path / "out", "--workers", "0")
    assert done.returncode == 1
    assert "broken.wav: " in done.stderr
    assert "bytes.wav: ValueError: sample format PCM_U8 is not converted" in done.stderr
    assert f"{len(FILES)} file(s) converted, 2 failed" in done.stderr
    assert not (tmp_path / "out" / "broken.wav").exists()
    again = convert(source, tmp_path / "out", "--workers", "0")
    assert "one.wav: " in again.stderr and "exists, skipped" in again.stderr
