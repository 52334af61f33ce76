"""The package's output equals, bit for bit, what the library gives a C caller and what the
vorl program writes."""

import subprocess

import numpy as np
import pytest

import vorl
from signals import tones

QUALITY = {"fast": 0, "good": 1, "high": 2}
DITHER_FLAGS = {None: 0, ("tpdf", 16): 1 | 4, ("shaped", 16): 2 | 4, ("tpdf", 24): 1 | 8, ("shaped", 24): 2 | 8}

# in rate, out rate, channels, quality, dither, bits, decimate
CONFIGURATIONS = [
    (44100, 48000, 2, "good", None, None, 0),
    (48000, 44100, 1, "fast", None, None, 0),
    (96000, 44100, 2, "high", None, None, 0),
    (22050, 44100, 1, "good", None, None, 0),
    (44100, 8000, 3, "good", None, None, 0),
    (8000, 48000, 8, "fast", None, None, 0),
    (44100, 44100, 2, "good", None, None, 0),
    (11025, 192000, 1, "fast", None, None, 0),
    (192000, 7350, 2, "high", None, None, 0),
    (44100, 96000, 5, "high", None, None, 0),
    (96000, 24000, 2, "good", None, None, 4),
    (48000, 16000, 1, "fast", None, None, 2),
    (44100, 48000, 2, "good", "tpdf", 16, 0),
    (48000, 44100, 2, "high", "shaped", 24, 0),
    (48000, 32000, 4, "good", "shaped", 16, 0),
    (32000, 44100, 1, "fast", "tpdf", 24, 0),
]


def bits_of(a: np.ndarray) -> np.ndarray:
    return np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)


def assert_same_bits(actual: np.ndarray, expected: np.ndarray) -> None:
    assert actual.shape == expected.shape
    differ = np.flatnonzero(bits_of(actual) != bits_of(expected))
    assert differ.size == 0, f"{differ.size} samples differ, the first at flat index {differ[0]}"


@pytest.mark.parametrize("in_rate,out_rate,channels,quality,dither,bits,decimate", CONFIGURATIONS)
def test_float32_equals_the_library_called_from_c(reference_convert, in_rate, out_rate, channels, quality,
                                                  dither, bits, decimate):
    x = tones(in_rate * 3 // 10 + 17, channels, in_rate, seed=in_rate + channels)
    flags = DITHER_FLAGS[(dither, bits) if dither else None]
    expected = reference_convert(x, in_rate, out_rate, quality=QUALITY[quality], dither_flags=flags,
                                 decimate=decimate)
    assert len(expected) == vorl.output_frames(len(x), in_rate, out_rate)
    options = dict(quality=quality, dither=dither, bits=bits, decimate=decimate)

    assert_same_bits(vorl.resample(x, in_rate, out_rate, **options), expected)

    # Streaming in uneven blocks, with and without a block limit.
    for max_block in (0, 1000):
        with vorl.Resampler(in_rate, out_rate, channels, max_block=max_block, **options) as stream:
            cuts = np.cumsum([1, 999, 4096, 7, 3000])
            pieces = [stream.process(part) for part in np.split(x, cuts)] + [stream.finish()]
        assert_same_bits(np.concatenate(pieces), expected)

    with vorl.Plan(in_rate, out_rate, channels, **options) as plan:
        assert_same_bits(plan.resample(x), reference_convert(
            x, in_rate, out_rate, quality=QUALITY[quality], dither_flags=flags, decimate=decimate, plan=True))


def run_program(program, tmp_path, samples: np.ndarray, in_rate: int, out_rate: int, quality: str,
                dither: str) -> np.ndarray:
    source, target = tmp_path / "in.raw", tmp_path / "out.raw"
    source.write_bytes(samples.astype("<i2").tobytes())
    target.unlink(missing_ok=True)
    command = [program, "--raw", "-q", "-R", str(in_rate), "-c", str(samples.shape[1]), "-f", "s16le",
               "-r", str(out_rate), "--quality", quality, "-d", dither, str(source), str(target)]
    done = subprocess.run(command, capture_output=True, check=False)
    assert done.returncode == 0, done.stderr.decode()
    return np.frombuffer(target.read_bytes(), dtype="<i2").reshape(-1, samples.shape[1])


@pytest.mark.parametrize("in_rate,out_rate,quality,dither", [
    (44100, 48000, "good", "none"),
    (48000, 44100, "high", "tpdf"),
    (96000, 22050, "fast", "shaped"),
    (16000, 48000, "good", "tpdf"),
])
def test_int16_equals_the_program_16_bit_output(vorl_program, tmp_path, in_rate, out_rate, quality, dither):
    frames = in_rate // 4
    x = np.round(tones(frames, 2, in_rate, seed=out_rate) * 32767).astype(np.int16)
    # A full-scale square wave in channel 1: the filters overshoot it, so both ends clamp.
    x[:, 1] = np.where((np.arange(frames) // 50) % 2 == 0, 32767, -32768)
    expected = run_program(vorl_program, tmp_path, x, in_rate, out_rate, quality, dither)
    actual = vorl.resample(x, in_rate, out_rate, quality=quality, dither=None if dither == "none" else dither)
    assert actual.dtype == np.int16
    assert actual.shape == expected.shape
    np.testing.assert_array_equal(actual, expected)
    assert actual[:, 1].max() == 32767 and actual[:, 1].min() == -32768
