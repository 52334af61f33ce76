"""Plans, streaming resamplers and whole-array conversion over the library's C interface."""

from __future__ import annotations

import ctypes
import operator
import threading
from collections import OrderedDict
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Callable, Iterator, Literal, Optional

import numpy as np
import numpy.typing as npt

from . import _capi
from ._samples import as_frames, check_dtype, check_finite, from_float32, to_float32

Quality = Literal["fast", "good", "high", "best"]
Dither = Optional[Literal["tpdf", "shaped"]]

_QUALITIES = {"fast": _capi.QUALITY_FAST, "good": _capi.QUALITY_GOOD, "high": _capi.QUALITY_HIGH,
              "best": _capi.QUALITY_BEST}
_DITHERS = {"tpdf": _capi.DITHER_TPDF, "shaped": _capi.DITHER_SHAPED}
_WORD_LENGTHS = {16: _capi.OUTPUT_16BIT, 24: _capi.OUTPUT_24BIT}
_UINT32_MAX = 2**32 - 1

# Frames per library call when a whole array is converted: large enough that the per-call
# overhead vanishes, small enough that the stream's preallocated buffers stay in cache.
_WHOLE_ARRAY_BLOCK = 16384


class VorlError(RuntimeError):
    """A libvorl call failed. ``status`` is the library's status value and ``text`` its own
    text for it ("invalid argument or state", "unsupported configuration", "out of memory",
    "resampling failed; discard this stream")."""

    def __init__(self, status: int, action: str) -> None:
        self.status = status
        self.text = _capi.status_text(status)
        self.action = action
        super().__init__(f"{action}: {self.text}")


def output_frames(frames: int, in_rate: int, out_rate: int) -> int:
    """The number of frames a conversion of ``frames`` input frames produces: the ceiling of
    frames * out_rate / in_rate."""
    frames = operator.index(frames)
    if frames < 0:
        raise ValueError(f"frames must not be negative, got {frames}")
    in_rate = _rate("in_rate", in_rate)
    out_rate = _rate("out_rate", out_rate)
    return -(-frames * out_rate // in_rate)


def _whole_number(name: str, value: object, lowest: int, highest: int, unit: str = "") -> int:
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer, not {value!r}")
    try:
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be an integer{unit}, not {type(value).__name__} {value!r}") from None
    if not lowest <= number <= highest:
        raise ValueError(f"{name} must be from {lowest} to {highest}{unit}, got {number}")
    return number


def _rate(name: str, value: object) -> int:
    return _whole_number(name, value, 1, _UINT32_MAX, " Hz")


@dataclass(frozen=True)
class _Settings:
    in_rate: int
    out_rate: int
    channels: int
    quality: str
    dither: Optional[str]
    bits: Optional[int]
    decimate: int
    max_block: int

    @staticmethod
    def make(in_rate: object, out_rate: object, channels: object, quality: object, dither: object,
             bits: object, decimate: object, max_block: object, dtype: Optional[np.dtype]) -> "_Settings":
        in_rate = _rate("in_rate", in_rate)
        out_rate = _rate("out_rate", out_rate)
        channels = _whole_number("channels", channels, 1, _capi.MAX_CHANNELS)
        if not isinstance(quality, str) or quality not in _QUALITIES:
            raise ValueError(f"quality must be one of 'fast', 'good', 'high', 'best', not {quality!r}")
        if dither is not None and (not isinstance(dither, str) or dither not in _DITHERS):
            raise ValueError(f"dither must be None, 'tpdf' or 'shaped', not {dither!r}")
        if bits is not None:
            bits = _whole_number("bits", bits, 0, _UINT32_MAX)
            if bits not in _WORD_LENGTHS:
                raise ValueError(f"bits must be 16 or 24, got {bits}")
        if dither is not None and bits is None:
            if dtype == np.int16:
                bits = 16
            elif dtype == np.int32:
                bits = 24
            else:
                raise ValueError(
                    "dither needs the output word length: pass bits=16 or bits=24 "
                    "(int16 samples default to 16, int32 samples to 24)"
                )
        if dither is None and bits is not None:
            raise ValueError("bits is the word length of the dither: give it with dither='tpdf' or 'shaped'")
        decimate = _whole_number("decimate", decimate, 0, _UINT32_MAX)
        max_block = _whole_number("max_block", max_block, 0, _UINT32_MAX, " frames")
        return _Settings(in_rate, out_rate, channels, str(quality), dither, bits, decimate, max_block)

    def config(self) -> _capi.vorl_config:
        config = _capi.vorl_config()
        status = _capi.lib.vorl_config_init(ctypes.byref(config), ctypes.sizeof(config))
        if status != _capi.OK:
            raise VorlError(status, "vorl_config_init")
        config.in_rate = self.in_rate
        config.out_rate = self.out_rate
        config.channels = self.channels
        config.quality = _QUALITIES[self.quality]
        config.dither_flags = 0 if self.dither is None else _DITHERS[self.dither] | _WORD_LENGTHS[self.bits]
        config.decimate = self.decimate
        config.max_block = self.max_block
        return config

    def describe(self) -> str:
        text = f"{self.in_rate} Hz to {self.out_rate} Hz, {self.channels} channel(s), quality {self.quality}"
        if self.dither:
            text += f", {self.dither} dither to {self.bits} bits"
        if self.decimate:
            text += f", decimate {self.decimate}"
        return text


def _create_stream(settings: _Settings) -> ctypes.c_void_p:
    handle = ctypes.c_void_p()
    status = _capi.lib.vorl_stream_create(ctypes.byref(settings.config()), ctypes.byref(handle))
    if status != _capi.OK:
        raise VorlError(status, f"cannot resample {settings.describe()}")
    return handle


def _destroy_stream(handle: ctypes.c_void_p) -> None:
    _capi.lib.vorl_stream_destroy(ctypes.byref(handle))


class _Output:
    """A growing float32 frame buffer that library calls write into directly."""

    def __init__(self, channels: int, capacity: int) -> None:
        self.frames = np.empty((max(capacity, 1), channels), dtype=np.float32)
        self.used = 0

    def room(self, minimum: int = 1) -> tuple[int, int]:
        """Address and capacity in frames of the free tail, at least minimum frames."""
        if len(self.frames) - self.used < minimum:
            grown = np.empty((2 * len(self.frames) + minimum, self.frames.shape[1]), dtype=np.float32)
            grown[: self.used] = self.frames[: self.used]
            self.frames = grown
        address = self.frames.ctypes.data + self.used * self.frames.strides[0]
        return address, len(self.frames) - self.used

    def result(self) -> np.ndarray:
        return self.frames[: self.used]


def _call(function: Callable[..., int], *args: object) -> int:
    """Runs a process or finish call; returns the frames written or raises VorlError."""
    got = ctypes.c_size_t(0)
    status = function(*args, ctypes.byref(got))
    if status != _capi.OK:
        raise VorlError(status, function.__name__)
    return got.value


def _convert_whole(handle: ctypes.c_void_p, samples: np.ndarray, settings: _Settings, block: int) -> np.ndarray:
    """Converts all frames of samples (C-contiguous float32) through a fresh stream, writing
    straight into an output of exactly the expected length."""
    lib = _capi.lib
    frames, channels = samples.shape
    expected = output_frames(frames, settings.in_rate, settings.out_rate)
    out = _Output(channels, expected)
    base = out.frames.ctypes.data
    frame_bytes = out.frames.strides[0]
    source = samples.ctypes.data
    pos = 0
    for start in range(0, frames, block):
        count = min(block, frames - start)
        got = _call(lib.vorl_stream_process, handle, source + start * frame_bytes, count,
                    base + pos * frame_bytes, expected - pos)
        pos += got
        while got:  # collect what did not fit (nothing, while the output has room)
            got = _call(lib.vorl_stream_process, handle, None, 0, base + pos * frame_bytes, expected - pos)
            pos += got
    while True:
        got = _call(lib.vorl_stream_finish, handle, base + pos * frame_bytes, expected - pos)
        pos += got
        if not got:
            break
    # The output was sized for exactly the expected frames: anything left over is a fault.
    spare = np.empty((1, channels), dtype=np.float32)
    extra = _call(lib.vorl_stream_finish, handle, spare.ctypes.data, 1)
    if pos != expected or extra:
        raise RuntimeError(
            f"libvorl delivered {pos + extra}{'+' if extra else ''} frames for {frames} input frames; "
            f"expected {expected}"
        )
    return out.frames[:expected]


def _convert_array(x: npt.ArrayLike, axis: int, settings_for: Callable[[np.dtype, int], _Settings],
                   open_stream: Callable[[_Settings], ctypes.c_void_p], block: int) -> np.ndarray:
    frames, restore = as_frames(x, axis, "x")
    settings = settings_for(frames.dtype, frames.shape[1])
    samples = to_float32(frames)
    check_finite(samples, 0, "x")
    handle = open_stream(settings)
    try:
        out = _convert_whole(handle, samples, settings, block)
    finally:
        _destroy_stream(handle)
    return restore(from_float32(out, frames.dtype))


def resample(x: npt.ArrayLike, in_rate: int, out_rate: int, *, quality: Quality = "good", axis: int = 0,
             dither: Dither = None, bits: Optional[int] = None, decimate: int = 0) -> np.ndarray:
    """Converts a whole signal from in_rate to out_rate (Hz) and returns it.

    x: a 1-D array (one channel) or a 2-D array of 1 to 8 channels, with time along ``axis``
        (default 0: shape (frames, channels), as soundfile reads; axis=-1 for (channels,
        frames)). dtype float32, float64, int16 or int32; integer samples are full scale at
        their type's range (int16 x / 32768, int32 x / 2**31).
    quality: "fast", "good" (default), "high" or "best".
    dither: None, "tpdf" or "shaped": quantizes the output to a grid of ``bits`` bits (16 or
        24; default 16 for int16 input and 24 for int32 input; float input must name bits).
    decimate: 2 or more forces a cascade of 2:1 decimation stages (0: the library chooses).

    The filters of the 16 most recently used settings are kept, so repeated calls with the
    same settings do not design them again.

    Returns an array of the same dtype and layout with exactly ceil(N * out_rate / in_rate)
    frames for N input frames, time-aligned with the input (no delay to trim).

    The library works in single precision: float64 input is rounded to float32, converted, and
    widened back to float64, so float64 output carries float32 precision. Integer output is
    rounded half away from zero and clamped to the type's range; float output is not clamped.

    Raises TypeError for an unsupported dtype or a non-integer rate, ValueError for a wrong
    shape, rate, channel count or a NaN or infinite sample (nothing is converted then), and
    VorlError, carrying the library's status text, when the library refuses the conversion.
    """

    def settings_for(dtype: np.dtype, channels: int) -> _Settings:
        return _Settings.make(in_rate, out_rate, channels, quality, dither, bits, decimate,
                              _WHOLE_ARRAY_BLOCK, dtype)

    def open_stream(settings: _Settings) -> ctypes.c_void_p:
        return _cached_plan(settings)._open_stream()

    return _convert_array(x, axis, settings_for, open_stream, _WHOLE_ARRAY_BLOCK)


# Plans of the most recent settings of resample(): building the filters takes from a few to
# some tens of milliseconds, opening a stream on a plan a fraction of that.
_PLAN_CACHE_SIZE = 16
_plan_cache: "OrderedDict[_Settings, Plan]" = OrderedDict()
_plan_cache_lock = threading.Lock()


def _cached_plan(settings: _Settings) -> "Plan":
    with _plan_cache_lock:
        plan = _plan_cache.get(settings)
        if plan is not None:
            _plan_cache.move_to_end(settings)
            return plan
    built = Plan._from_settings(settings)  # outside the lock: other threads go on meanwhile
    with _plan_cache_lock:
        plan = _plan_cache.setdefault(settings, built)
        _plan_cache.move_to_end(settings)
        while len(_plan_cache) > _PLAN_CACHE_SIZE:
            _plan_cache.popitem(last=False)  # freed once no thread holds it any more
    return plan


class Plan:
    """A resampling setup built once (filter tables, FFT spectra) and shared by any number of
    resamplers in any number of threads.

    ``Plan(in_rate, out_rate, channels, quality=..., dither=..., bits=..., decimate=...,
    max_block=...)`` takes the arguments of :class:`Resampler`. ``plan.resampler()`` opens a
    streaming :class:`Resampler` on it and ``plan.resample(x)`` converts a whole array; both
    are cheap next to building the plan and safe to call from several threads at once. Each
    thread should use its own Resampler; the conversions run in parallel, since the global
    interpreter lock is released while the library works.

    A plan is a context manager; ``close()`` gives up this object's hold on the tables,
    which live on for as long as any resampler opened on the plan is open.
    """

    def __init__(self, in_rate: int, out_rate: int, channels: int = 1, *, quality: Quality = "good",
                 dither: Dither = None, bits: Optional[int] = None, decimate: int = 0,
                 max_block: int = 0) -> None:
        self._handle: Optional[ctypes.c_void_p] = None
        self._build(_Settings.make(in_rate, out_rate, channels, quality, dither, bits, decimate, max_block, None))

    @classmethod
    def _from_settings(cls, settings: _Settings) -> "Plan":
        plan = cls.__new__(cls)
        plan._handle = None
        plan._build(settings)
        return plan

    def _build(self, settings: _Settings) -> None:
        self._lock = threading.Lock()
        handle = ctypes.c_void_p()
        status = _capi.lib.vorl_plan_create(ctypes.byref(settings.config()), ctypes.byref(handle))
        if status != _capi.OK:
            raise VorlError(status, f"cannot plan {settings.describe()}")
        self._settings = settings
        self._handle = handle

    in_rate = property(lambda self: self._settings.in_rate, doc="Input rate in Hz.")
    out_rate = property(lambda self: self._settings.out_rate, doc="Output rate in Hz.")
    channels = property(lambda self: self._settings.channels, doc="Channels per frame.")
    quality = property(lambda self: self._settings.quality, doc="'fast', 'good' or 'high'.")
    dither = property(lambda self: self._settings.dither, doc="None, 'tpdf' or 'shaped'.")
    bits = property(lambda self: self._settings.bits, doc="Dither word length, or None.")
    max_block = property(lambda self: self._settings.max_block,
                         doc="Largest frames per library call of every stream (0: no limit).")

    @property
    def closed(self) -> bool:
        return self._handle is None

    def _open_stream(self, _settings: Optional[_Settings] = None) -> ctypes.c_void_p:
        """A new stream on the plan (the argument, ignored, is the plan's own settings)."""
        stream = ctypes.c_void_p()
        with self._lock:
            if self._handle is None:
                raise ValueError("the plan is closed")
            status = _capi.lib.vorl_stream_open(self._handle, ctypes.byref(stream))
        if status != _capi.OK:
            raise VorlError(status, f"cannot open a stream on the plan for {self._settings.describe()}")
        return stream

    def resampler(self, *, dtype: npt.DTypeLike = None, axis: int = 0) -> "Resampler":
        """A new streaming Resampler on this plan (see :class:`Resampler` for dtype and axis)."""
        return Resampler._on_plan(self, dtype, axis)

    def resample(self, x: npt.ArrayLike, *, axis: int = 0) -> np.ndarray:
        """Converts a whole array as :func:`vorl.resample` does, with this plan's settings; x
        must have the plan's channel count."""

        def settings_for(dtype: np.dtype, channels: int) -> _Settings:
            if channels != self._settings.channels:
                raise ValueError(f"x has {channels} channel(s); the plan converts {self._settings.channels}")
            return self._settings

        block = self._settings.max_block or _WHOLE_ARRAY_BLOCK
        return _convert_array(x, axis, settings_for, self._open_stream, block)

    def close(self) -> None:
        """Releases this object's reference to the plan (resamplers keep their own)."""
        with self._lock:
            if self._handle is not None:
                _capi.lib.vorl_plan_release(ctypes.byref(self._handle))
                self._handle = None

    def __enter__(self) -> "Plan":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None) is not None:
            _capi.lib.vorl_plan_release(ctypes.byref(self._handle))
            self._handle = None

    def __repr__(self) -> str:
        state = " (closed)" if self.closed else ""
        return f"<vorl.Plan {self._settings.describe()}{state}>"


class Resampler:
    """A streaming conversion: feed blocks with ``process`` and end with ``finish``.

    ``Resampler(in_rate, out_rate, channels=1, quality="good", dither=None, bits=None,
    decimate=0, max_block=0, dtype=None, axis=0)``

    Blocks are arrays like those of :func:`vorl.resample`, with time along ``axis`` (0:
    shape (frames, channels) or (frames,) for one channel), ``channels`` channels, and all of
    one dtype (``dtype``, or that of the first block). ``process(block)`` returns the output
    that is ready, ``finish()`` the rest; together they give exactly
    ceil(N * out_rate / in_rate) frames for N input frames, bit for bit what
    :func:`vorl.resample` gives for the whole signal, however the input is split.

    ``max_block`` (frames, 0: no limit) makes the library preallocate everything so that no
    library call allocates memory; larger blocks are fed to it in pieces of that size.

    A Resampler is used by one thread at a time (a call from a second thread while one runs
    raises RuntimeError); give each thread its own, on a shared :class:`Plan`. It is a context
    manager; ``close()`` frees the stream.
    """

    def __init__(self, in_rate: int, out_rate: int, channels: int = 1, *, quality: Quality = "good",
                 dither: Dither = None, bits: Optional[int] = None, decimate: int = 0, max_block: int = 0,
                 dtype: npt.DTypeLike = None, axis: int = 0) -> None:
        self._handle: Optional[ctypes.c_void_p] = None
        resolved = None if dtype is None else check_dtype(dtype, "dtype")
        settings = _Settings.make(in_rate, out_rate, channels, quality, dither, bits, decimate, max_block, resolved)
        self._start(settings, _create_stream(settings), resolved, axis, None)

    @classmethod
    def _on_plan(cls, plan: Plan, dtype: npt.DTypeLike, axis: int) -> "Resampler":
        resolved = None if dtype is None else check_dtype(dtype, "dtype")
        resampler = cls.__new__(cls)
        resampler._handle = None
        resampler._start(plan._settings, plan._open_stream(), resolved, axis, plan)
        return resampler

    def _start(self, settings: _Settings, handle: ctypes.c_void_p, dtype: Optional[np.dtype], axis: int,
               plan: Optional[Plan]) -> None:
        if axis not in (0, 1, -1, -2):
            _destroy_stream(handle)
            raise np.AxisError(axis, 2, "axis")
        self._settings = settings
        self._handle = handle
        self._dtype = dtype
        self._axis = axis
        self._plan = plan
        self._lock = threading.Lock()
        self._frames_in = 0
        self._frames_out = 0
        self._finished = False
        # The layout of the last block, which finish() gives its output too.
        if settings.channels == 1:
            self._restore: Callable[[np.ndarray], np.ndarray] = lambda out: out[:, 0]
        elif axis in (1, -1):
            self._restore = lambda out: np.ascontiguousarray(out.T)
        else:
            self._restore = lambda out: out

    in_rate = property(lambda self: self._settings.in_rate, doc="Input rate in Hz.")
    out_rate = property(lambda self: self._settings.out_rate, doc="Output rate in Hz.")
    channels = property(lambda self: self._settings.channels, doc="Channels per frame.")
    quality = property(lambda self: self._settings.quality, doc="'fast', 'good' or 'high'.")
    frames_in = property(lambda self: self._frames_in, doc="Input frames taken so far.")
    frames_out = property(lambda self: self._frames_out, doc="Output frames returned so far.")
    dtype = property(lambda self: self._dtype, doc="The sample dtype of blocks and output (None until the first block).")

    @property
    def closed(self) -> bool:
        return self._handle is None

    @contextmanager
    def _use(self) -> Iterator[ctypes.c_void_p]:
        if not self._lock.acquire(blocking=False):
            raise RuntimeError(
                "this Resampler is in use by another thread; give each thread its own Resampler "
                "(they may share a Plan)"
            )
        try:
            if self._handle is None:
                raise ValueError("the Resampler is closed")
            yield self._handle
        finally:
            self._lock.release()

    def _layout(self, block: npt.ArrayLike) -> tuple[np.ndarray, Callable[[np.ndarray], np.ndarray]]:
        array = np.asarray(block)
        if array.ndim == 1 and self._settings.channels != 1:
            raise ValueError(f"a 1-D block holds one channel; this Resampler converts {self._settings.channels}")
        frames, restore = as_frames(array, self._axis if array.ndim == 2 else 0, "block")
        if frames.shape[1] != self._settings.channels:
            raise ValueError(
                f"block with shape {array.shape} has {frames.shape[1]} channel(s) along axis "
                f"{1 if self._axis in (0, -2) else 0}; this Resampler converts {self._settings.channels}"
            )
        if self._dtype is not None and frames.dtype != self._dtype:
            raise TypeError(f"block has dtype {frames.dtype}; this Resampler converts {self._dtype} blocks")
        return frames, restore

    def _collect(self, handle: ctypes.c_void_p, samples: Optional[np.ndarray], out: _Output) -> None:
        """One library call with samples (or a drain with None), then calls without input
        until the stream has nothing more to give."""
        lib = _capi.lib
        bound = output_frames(self._frames_in, self.in_rate, self.out_rate) - self._frames_out - out.used
        address, room = out.room(max(bound, 0) + 64)
        if samples is None:
            got = _call(lib.vorl_stream_finish, handle, address, room)
        else:
            got = _call(lib.vorl_stream_process, handle, samples.ctypes.data, len(samples), address, room)
        out.used += got
        while got:
            address, room = out.room()
            if samples is None:
                got = _call(lib.vorl_stream_finish, handle, address, room)
            else:
                got = _call(lib.vorl_stream_process, handle, None, 0, address, room)
            out.used += got

    def process(self, block: npt.ArrayLike) -> np.ndarray:
        """Takes all frames of block and returns the output frames that are ready (possibly
        none), in the block's dtype and layout."""
        frames, restore = self._layout(block)
        samples = to_float32(frames)
        check_finite(samples, self._frames_in, "block")
        with self._use() as handle:
            if self._finished:
                raise ValueError("finish() was called: the Resampler takes no more input")
            if self._dtype is None:
                self._dtype = frames.dtype
            self._restore = restore
            step = self._settings.max_block or max(len(samples), 1)
            out = _Output(self._settings.channels, 0)
            for start in range(0, len(samples), step):
                piece = samples[start : start + step]
                self._frames_in += len(piece)
                self._collect(handle, piece, out)
            result = out.result()
            self._frames_out += len(result)
        return restore(from_float32(result, frames.dtype))

    def finish(self) -> np.ndarray:
        """Ends the input and returns the remaining output. Afterwards the Resampler has
        returned exactly ceil(N * out_rate / in_rate) frames for N input frames; further
        calls return no frames."""
        dtype = self._dtype or np.dtype(np.float32)
        with self._use() as handle:
            self._finished = True
            out = _Output(self._settings.channels, 0)
            self._collect(handle, None, out)
            result = out.result()
            self._frames_out += len(result)
            expected = output_frames(self._frames_in, self.in_rate, self.out_rate)
            if self._frames_out != expected:
                raise RuntimeError(
                    f"libvorl delivered {self._frames_out} frames for {self._frames_in} input frames; "
                    f"expected {expected}"
                )
        return self._restore(from_float32(result, dtype))

    def close(self) -> None:
        """Frees the stream; waits for a call running in another thread to end."""
        with self._lock:
            if self._handle is not None:
                _destroy_stream(self._handle)
                self._handle = None
                self._plan = None

    def __enter__(self) -> "Resampler":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None) is not None:
            _destroy_stream(self._handle)
            self._handle = None

    def __repr__(self) -> str:
        state = " (closed)" if self.closed else " (finished)" if self._finished else ""
        return f"<vorl.Resampler {self._settings.describe()}, {self._frames_in} frames in{state}>"
