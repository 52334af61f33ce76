"""vorl.resample: lengths, layouts, sample types and time alignment."""

import numpy as np
import pytest

import vorl
from signals import tones

RATE_PAIRS = [(44100, 48000), (48000, 44100), (8000, 44100), (96000, 8000), (44100, 44100), (7, 3), (1, 5)]


@pytest.mark.parametrize("in_rate,out_rate", RATE_PAIRS)
@pytest.mark.parametrize("frames", [0, 1, 2, 3, 146, 147, 4097])
def test_output_has_exactly_the_ceiling_of_n_times_the_ratio(in_rate, out_rate, frames):
    x = tones(frames, 2, in_rate, seed=frames)
    y = vorl.resample(x, in_rate, out_rate, quality="fast")
    assert y.shape == (-(-frames * out_rate // in_rate), 2)
    assert y.shape[0] == vorl.output_frames(frames, in_rate, out_rate)
    assert y.dtype == np.float32


@pytest.mark.parametrize("quality", ["fast", "good", "high"])
@pytest.mark.parametrize("in_rate,out_rate", [(44100, 48000), (48000, 44100), (22050, 48000)])
def test_output_is_time_aligned_with_the_input(quality, in_rate, out_rate):
    # A 1 kHz tone must come out as the same tone sampled at the output instants: a delay of
    # a single output frame would leave an error of about 0.5 * 2 pi * 1000 / 48000 = 0.065.
    frequency, seconds = 1000.0, 0.5
    x = (0.5 * np.sin(2 * np.pi * frequency * np.arange(int(in_rate * seconds)) / in_rate)).astype(np.float32)
    y = vorl.resample(x, in_rate, out_rate, quality=quality)
    ideal = 0.5 * np.sin(2 * np.pi * frequency * np.arange(len(y)) / out_rate)
    middle = slice(len(y) // 4, 3 * len(y) // 4)
    assert np.max(np.abs(y[middle] - ideal[middle])) < 1e-3


def test_layouts_agree():
    x = tones(5000, 3, 44100, seed=1)
    by_frames = vorl.resample(x, 44100, 48000)
    by_channels = vorl.resample(np.ascontiguousarray(x.T), 44100, 48000, axis=-1)
    assert by_channels.flags.c_contiguous
    np.testing.assert_array_equal(by_channels, by_frames.T)
    np.testing.assert_array_equal(vorl.resample(x.T, 44100, 48000, axis=1), by_frames.T)
    # Strided and Fortran-ordered views convert as their contiguous copies.
    wide = np.repeat(x, 2, axis=1)
    np.testing.assert_array_equal(vorl.resample(wide[:, ::2], 44100, 48000), by_frames)
    np.testing.assert_array_equal(vorl.resample(np.asfortranarray(x), 44100, 48000), by_frames)


def test_one_channel_keeps_its_shape():
    x = tones(3000, 1, 48000, seed=2)
    as_matrix = vorl.resample(x, 48000, 44100)
    as_vector = vorl.resample(x[:, 0], 48000, 44100)
    assert as_matrix.shape == (2757, 1) and as_vector.shape == (2757,)
    np.testing.assert_array_equal(as_vector, as_matrix[:, 0])


def test_float64_goes_through_single_precision():
    x64 = tones(4000, 2, 44100, seed=3).astype(np.float64) + 1e-9  # not float32 values
    y64 = vorl.resample(x64, 44100, 48000)
    assert y64.dtype == np.float64
    y32 = vorl.resample(x64.astype(np.float32), 44100, 48000)
    np.testing.assert_array_equal(y64, y32.astype(np.float64))


def quantize_reference(y: np.ndarray, full_scale: float, lowest: int, highest: int) -> np.ndarray:
    """Plain per-sample rounding half away from zero in single precision, then clamping."""
    out = []
    for value in y.ravel():
        v = np.float32(value) * np.float32(full_scale)
        v = v + np.float32(0.5) if v >= 0 else v - np.float32(0.5)
        out.append(min(max(int(v), lowest), highest))
    return np.array(out, dtype=np.int64).reshape(y.shape)


@pytest.mark.parametrize("dtype,full_scale,lowest,highest", [
    (np.int16, 32768.0, -32768, 32767),
    (np.int32, 2147483648.0, -2147483648, 2147483647),
])
def test_integer_samples_are_scaled_rounded_and_clamped(dtype, full_scale, lowest, highest):
    rng = np.random.default_rng(4)
    x = rng.integers(lowest // 2, highest // 2, size=(600, 2), endpoint=True).astype(dtype)
    x[:, 1] = np.where(np.arange(600) % 40 < 20, highest, lowest)  # overshoots past both ends
    y = vorl.resample(x, 32000, 44100)
    assert y.dtype == dtype
    as_float = (x.astype(np.float32) * np.float32(1.0 / full_scale)).astype(np.float32)
    float_out = vorl.resample(as_float, 32000, 44100)
    np.testing.assert_array_equal(y.astype(np.int64), quantize_reference(float_out, full_scale, lowest, highest))
    assert y[:, 1].max() == highest and y[:, 1].min() == lowest


@pytest.mark.parametrize("dither", ["tpdf", "shaped"])
@pytest.mark.parametrize("dtype,bits", [(np.int16, 16), (np.float32, 16), (np.float32, 24), (np.int32, 24)])
def test_dither_puts_every_sample_on_the_output_grid(dither, dtype, bits):
    x = tones(3000, 2, 48000, seed=5, level=0.3)
    if dtype == np.int16:
        x = np.round(x * 32767).astype(np.int16)
    elif dtype == np.int32:
        x = np.round(x.astype(np.float64) * 2147483647).astype(np.int32)
    y = vorl.resample(x, 48000, 44100, dither=dither, bits=bits)
    assert y.dtype == dtype
    step = {np.float32: 2.0 ** (1 - bits), np.int16: 1, np.int32: 2 ** (32 - bits)}[dtype]
    values = y.astype(np.float64) / step
    np.testing.assert_array_equal(values, np.round(values))
    plain = vorl.resample(x, 48000, 44100)
    assert not np.array_equal(y, plain)
    assert np.max(np.abs(y.astype(np.float64) - plain)) <= 4 * step


def test_integer_types_choose_the_dither_word_length():
    x = np.round(tones(2000, 1, 44100, seed=6) * 32767).astype(np.int16)
    np.testing.assert_array_equal(vorl.resample(x, 44100, 48000, dither="tpdf"),
                                  vorl.resample(x, 44100, 48000, dither="tpdf", bits=16))


def test_repeated_calls_and_many_settings_give_the_same_output():
    x = tones(3000, 2, 44100, seed=7)
    first = vorl.resample(x, 44100, 48000, quality="high")
    for out_rate in range(8000, 8000 + 40 * 1000, 1000):  # more settings than plans kept
        vorl.resample(x[:100], 44100, out_rate, quality="fast")
    np.testing.assert_array_equal(vorl.resample(x, 44100, 48000, quality="high"), first)
    np.testing.assert_array_equal(vorl.resample(x, 44100, 48000, quality="high"), first)


def test_input_is_left_unchanged():
    x = tones(3000, 2, 44100, seed=8)
    copy = x.copy()
    ints = np.round(x * 30000).astype(np.int16)
    ints_copy = ints.copy()
    vorl.resample(x, 44100, 48000)
    vorl.resample(ints, 44100, 48000, dither="shaped")
    np.testing.assert_array_equal(x, copy)
    np.testing.assert_array_equal(ints, ints_copy)


def test_rates_accept_numpy_integers():
    x = tones(1000, 1, 44100, seed=9)
    np.testing.assert_array_equal(vorl.resample(x, np.int64(44100), np.uint32(48000)), vorl.resample(x, 44100, 48000))
