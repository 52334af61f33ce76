"""Shared fixtures: the C reference converter and the vorl program of the build tree."""

import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import vorl

BUILD = Path(__file__).resolve().parents[2] / "build" / "release"


def pytest_report_header(config):
    return f"vorl {vorl.__version__} from {Path(vorl.__file__).parent}, libvorl {vorl.library_version} at {vorl.library_path}"


def _built(variable: str, default: Path) -> str:
    path = os.environ.get(variable) or str(default)
    if not Path(path).is_file():
        pytest.fail(f"{path} not found: build the project (make build) or set {variable}")
    return path


@pytest.fixture(scope="session")
def reference_convert():
    """Converts float32 frames with the C program that calls libvorl directly."""
    program = _built("VORL_REFERENCE_CONVERT", BUILD / "python" / "vorl_reference_convert")

    def run(x: np.ndarray, in_rate: int, out_rate: int, *, quality: int = 1, dither_flags: int = 0,
            decimate: int = 0, block: int = 2048, plan: bool = False) -> np.ndarray:
        frames = np.ascontiguousarray(x, dtype=np.float32).reshape(len(x), -1)
        args = [program, str(in_rate), str(out_rate), str(frames.shape[1]), str(quality), str(dither_flags),
                str(decimate), str(block)] + (["plan"] if plan else [])
        done = subprocess.run(args, input=frames.tobytes(), capture_output=True, check=False)
        assert done.returncode == 0, done.stderr.decode()
        return np.frombuffer(done.stdout, dtype=np.float32).reshape(-1, frames.shape[1])

    return run


@pytest.fixture(scope="session")
def vorl_program():
    return _built("VORL_PROGRAM", BUILD / "vorl")
