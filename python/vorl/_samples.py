"""Array layout and sample-format conversions between numpy arrays and the library's frames.

The library takes interleaved single-precision frames, full scale +-1.0. Integer samples are
scaled by exact powers of two (int16 by 2**-15, int32 by 2**-31 after rounding to single
precision) and come back rounded half away from zero in single precision and clamped to the
type's range, exactly as the vorl program decodes and encodes its 16-bit PCM.
"""

from __future__ import annotations

from typing import Callable

import numpy as np
import numpy.typing as npt

from . import _capi

SUPPORTED_DTYPES = (np.dtype(np.float32), np.dtype(np.float64), np.dtype(np.int16), np.dtype(np.int32))

# dtype -> (full scale, lowest, highest) of the integer types.
_INTEGER_SCALES = {
    np.dtype(np.int16): (32768.0, -32768, 32767),
    np.dtype(np.int32): (2147483648.0, -2147483648, 2147483647),
}


def check_dtype(dtype: npt.DTypeLike, what: str) -> np.dtype:
    """The numpy dtype, or TypeError when the library cannot take samples of that type."""
    try:
        resolved = np.dtype(dtype)
    except TypeError as error:
        raise TypeError(f"{what}: {error}") from None
    if resolved not in SUPPORTED_DTYPES:
        raise TypeError(
            f"{what} has dtype {resolved}; vorl converts float32, float64, int16 and int32 samples"
        )
    return resolved


def as_frames(x: npt.ArrayLike, axis: int, what: str) -> tuple[np.ndarray, Callable[[np.ndarray], np.ndarray]]:
    """A 2-D view of x with time along axis 0 and channels along axis 1, and the function that
    gives an output in that view the layout of x (1-D stays 1-D, channels-first stays
    channels-first, always C-contiguous)."""
    array = np.asarray(x)
    check_dtype(array.dtype, what)
    if array.ndim == 1:
        if axis not in (0, -1):
            raise np.AxisError(axis, 1, f"{what} is 1-D, so its time axis is 0")
        return array[:, np.newaxis], lambda out: out[:, 0]
    if array.ndim != 2:
        raise ValueError(
            f"{what} must be 1-D (one channel) or 2-D (time and channels), not {array.ndim}-D "
            f"with shape {array.shape}"
        )
    if axis not in (0, 1, -1, -2):
        raise np.AxisError(axis, 2, f"{what} is 2-D")
    time_first = axis in (0, -2)
    frames = array if time_first else array.T
    channels = frames.shape[1]
    if not 1 <= channels <= _capi.MAX_CHANNELS:
        hint = ""
        if frames.shape[0] <= _capi.MAX_CHANNELS:
            hint = f" (is time along axis {1 if time_first else 0}? pass axis={1 if time_first else 0})"
        raise ValueError(
            f"{what} with shape {array.shape} has {channels} channels along axis "
            f"{1 if time_first else 0}; vorl converts 1 to {_capi.MAX_CHANNELS} channels{hint}"
        )
    if time_first:
        return frames, lambda out: out
    return frames, lambda out: np.ascontiguousarray(out.T)


def to_float32(frames: np.ndarray) -> np.ndarray:
    """C-contiguous float32 frames ready for the library (no copy for float32 C-contiguous)."""
    dtype = frames.dtype
    if dtype == np.float32:
        return np.ascontiguousarray(frames)
    if dtype == np.float64:
        with np.errstate(over="ignore"):  # too large for single precision: caught as non-finite
            return np.ascontiguousarray(frames, dtype=np.float32)
    full_scale = _INTEGER_SCALES[dtype][0]
    converted = np.ascontiguousarray(frames, dtype=np.float32)  # int32 rounds to nearest here
    converted *= np.float32(1.0 / full_scale)
    return converted


def check_finite(samples: np.ndarray, first_frame: int, what: str) -> None:
    """ValueError naming the first sample that is NaN or infinite in single precision."""
    if samples.size == 0:
        return
    if np.isfinite(samples.min()) and np.isfinite(samples.max()):
        return
    frame, channel = (int(i) for i in np.argwhere(~np.isfinite(samples))[0])
    raise ValueError(
        f"{what} holds a non-finite sample ({samples[frame, channel]!r} in single precision) at "
        f"frame {first_frame + frame}, channel {channel}; vorl converts finite samples only"
    )


def from_float32(frames: np.ndarray, dtype: np.dtype) -> np.ndarray:
    """Library output converted to dtype: float64 widened exactly, integers quantized."""
    if dtype == np.float32:
        return frames
    if dtype == np.float64:
        return frames.astype(np.float64)
    full_scale, lowest, highest = _INTEGER_SCALES[dtype]
    # Scaling, rounding half away from zero, all in single precision.
    scaled = frames * np.float32(full_scale)
    scaled += np.where(scaled >= 0, np.float32(0.5), np.float32(-0.5))
    # Clamped in double precision: 2**31 - 1 is not a single-precision value.
    wide = scaled.astype(np.float64)
    np.clip(wide, lowest, highest, out=wide)
    if wide.size and not np.isfinite(wide.max()):
        wide[np.isnan(wide)] = lowest
    return wide.astype(dtype)  # truncates toward zero, after the rounding above
