"""Small deterministic test signals."""

import numpy as np


def tones(frames: int, channels: int, rate: int, seed: int = 0, level: float = 0.6) -> np.ndarray:
    """float32 (frames, channels): a few sines per channel, different in every channel, plus a
    little noise, peaking below level."""
    rng = np.random.default_rng(seed)
    t = np.arange(frames) / rate
    out = np.empty((frames, channels), dtype=np.float64)
    for c in range(channels):
        freqs = rng.uniform(0.002 * rate, 0.45 * rate, size=3)
        phases = rng.uniform(0.0, 2 * np.pi, size=3)
        signal = sum(np.sin(2 * np.pi * f * t + p) for f, p in zip(freqs, phases)) / 3.0
        out[:, c] = 0.9 * signal + 0.1 * rng.uniform(-1.0, 1.0, size=frames)
    return (level * out).astype(np.float32)
