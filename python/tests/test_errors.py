"""Wrong input gives a clear exception and converts nothing; library refusals carry the
library's status text."""

import numpy as np
import pytest

import vorl
from signals import tones

GOOD = tones(1000, 2, 44100, seed=21)

# (call, exception type, words the message must contain)
BAD_CALLS = [
    (lambda: vorl.resample(GOOD.astype(np.int8), 44100, 48000), TypeError, "dtype int8"),
    (lambda: vorl.resample(GOOD.astype(np.uint16), 44100, 48000), TypeError, "dtype uint16"),
    (lambda: vorl.resample(GOOD.astype(np.int64), 44100, 48000), TypeError, "dtype int64"),
    (lambda: vorl.resample(GOOD.astype(np.float16), 44100, 48000), TypeError, "dtype float16"),
    (lambda: vorl.resample(GOOD.astype(np.complex64), 44100, 48000), TypeError, "dtype complex64"),
    (lambda: vorl.resample(GOOD > 0, 44100, 48000), TypeError, "dtype bool"),
    (lambda: vorl.resample(["a", "b"], 44100, 48000), TypeError, "dtype <U1"),
    (lambda: vorl.resample(np.float32(0.5), 44100, 48000), ValueError, "not 0-D"),
    (lambda: vorl.resample(np.zeros((10, 2, 2), np.float32), 44100, 48000), ValueError, "not 3-D"),
    (lambda: vorl.resample(np.zeros((100, 9), np.float32), 44100, 48000), ValueError, "9 channels"),
    (lambda: vorl.resample(np.zeros((100, 0), np.float32), 44100, 48000), ValueError, "0 channels"),
    (lambda: vorl.resample(GOOD.T, 44100, 48000), ValueError, "pass axis=1"),
    (lambda: vorl.resample(GOOD, 44100, 48000, axis=2), np.AxisError, "axis 2"),
    (lambda: vorl.resample(GOOD[:, 0], 44100, 48000, axis=1), np.AxisError, "time axis is 0"),
    (lambda: vorl.resample(GOOD, 0, 48000), ValueError, "in_rate must be from 1 to 4294967295 Hz, got 0"),
    (lambda: vorl.resample(GOOD, 44100, -48000), ValueError, "out_rate must be from 1"),
    (lambda: vorl.resample(GOOD, 44100, 2**32), ValueError, "got 4294967296"),
    (lambda: vorl.resample(GOOD, 44100.0, 48000), TypeError, "in_rate must be an integer Hz, not float"),
    (lambda: vorl.resample(GOOD, "44100", 48000), TypeError, "not str"),
    (lambda: vorl.resample(GOOD, True, 48000), TypeError, "not True"),
    (lambda: vorl.resample(GOOD, 44100, 48000, quality="ultra"), ValueError, "'fast', 'good', 'high', 'best'"),
    (lambda: vorl.resample(GOOD, 44100, 48000, quality=["good"]), ValueError, "'fast', 'good', 'high', 'best'"),
    (lambda: vorl.resample(GOOD, 44100, 48000, dither="white"), ValueError, "'tpdf' or 'shaped'"),
    (lambda: vorl.resample(GOOD, 44100, 48000, dither={}), ValueError, "'tpdf' or 'shaped'"),
    (lambda: vorl.resample(GOOD, 44100, 48000, dither="tpdf", bits=8), ValueError, "16 or 24, got 8"),
    (lambda: vorl.resample(GOOD, 44100, 48000, dither="tpdf"), ValueError, "bits=16 or bits=24"),
    (lambda: vorl.resample(GOOD, 44100, 48000, dither="tpdf", bits=20), ValueError, "16 or 24"),
    (lambda: vorl.resample(GOOD, 44100, 48000, bits=16), ValueError, "word length of the dither"),
    (lambda: vorl.resample(GOOD, 44100, 48000, decimate=-2), ValueError, "decimate"),
    (lambda: vorl.Resampler(44100, 48000, 0), ValueError, "channels must be from 1 to 8"),
    (lambda: vorl.Resampler(44100, 48000, 9), ValueError, "channels must be from 1 to 8"),
    (lambda: vorl.Resampler(44100, 48000, 2.0), TypeError, "channels must be an integer"),
    (lambda: vorl.Resampler(44100, 48000, 2, max_block=-1), ValueError, "max_block"),
    (lambda: vorl.Resampler(44100, 48000, 2, dtype=np.uint8), TypeError, "dtype uint8"),
    (lambda: vorl.Resampler(44100, 48000, 2, axis=3), np.AxisError, "axis 3"),
    (lambda: vorl.Plan(44100, 48000, 2).resample(GOOD[:, :1]), ValueError, "the plan converts 2"),
    (lambda: vorl.output_frames(-1, 44100, 48000), ValueError, "negative"),
]


@pytest.mark.parametrize("call,error,words", BAD_CALLS)
def test_wrong_arguments_raise_clear_errors(call, error, words):
    with pytest.raises(error) as raised:
        call()
    assert words in str(raised.value)


@pytest.mark.parametrize("position", [(0, 0), (517, 1), (999, 1)])
@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf, 1e39])
def test_non_finite_samples_are_refused_with_their_place(position, value):
    x = GOOD.astype(np.float64)
    x[position] = value
    with pytest.raises(ValueError, match=f"non-finite sample .* at frame {position[0]}, channel {position[1]}"):
        vorl.resample(x, 44100, 48000)


def test_a_refused_block_leaves_the_stream_as_it_was():
    expected = vorl.resample(GOOD, 44100, 48000)
    bad = GOOD[:300].copy()
    bad[123, 1] = np.nan
    with vorl.Resampler(44100, 48000, 2) as resampler:
        first = resampler.process(GOOD[:500])
        with pytest.raises(ValueError, match="at frame 723, channel 1"):  # counted from the start
            resampler.process(np.concatenate([GOOD[500:600], bad]))
        with pytest.raises(ValueError, match="3 channel"):
            resampler.process(np.zeros((10, 3), np.float32))
        with pytest.raises(TypeError, match="this Resampler converts float32 blocks"):
            resampler.process(GOOD[500:].astype(np.float64))
        with pytest.raises(ValueError, match="one channel"):
            resampler.process(GOOD[500:, 0])
        rest = [resampler.process(GOOD[500:]), resampler.finish()]
    np.testing.assert_array_equal(np.concatenate([first] + rest), expected)


@pytest.mark.parametrize("in_rate,out_rate", [(4294967295, 1), (4294967295, 4294967294)])
def test_library_refusals_carry_the_status_text(in_rate, out_rate):
    for make in (lambda: vorl.resample(GOOD, in_rate, out_rate),
                 lambda: vorl.Resampler(in_rate, out_rate, 2),
                 lambda: vorl.Plan(in_rate, out_rate, 2)):
        with pytest.raises(vorl.VorlError) as raised:
            make()
        assert raised.value.status == -2
        assert raised.value.text == "unsupported configuration"
        assert str(raised.value).endswith(f"{in_rate} Hz to {out_rate} Hz, 2 channel(s), quality good: "
                                          "unsupported configuration")


def test_a_resampler_used_by_two_threads_at_once_refuses_the_second():
    resampler = vorl.Resampler(44100, 48000, 2)
    with resampler._lock:  # as if another thread were inside a call
        with pytest.raises(RuntimeError, match="in use by another thread"):
            resampler.process(GOOD)
        with pytest.raises(RuntimeError, match="in use by another thread"):
            resampler.finish()
    out = [resampler.process(GOOD), resampler.finish()]  # unharmed
    np.testing.assert_array_equal(np.concatenate(out), vorl.resample(GOOD, 44100, 48000))


def test_a_stream_the_library_gives_up_on_raises_from_then_on():
    # Finite samples at the edge of single precision overflow inside the filters of this
    # decimating tree; the library reports that the signal could not be processed.
    huge = np.full((5000, 2), 3e38, np.float32)
    huge[::2] *= -1
    with pytest.raises(vorl.VorlError) as raised:
        vorl.resample(huge, 96000, 8000)
    assert (raised.value.status, raised.value.text) == (-4, "resampling failed; discard this stream")
    with vorl.Resampler(96000, 8000, 2) as resampler:
        with pytest.raises(vorl.VorlError, match="resampling failed; discard this stream"):
            resampler.process(huge)
        with pytest.raises(vorl.VorlError, match="resampling failed"):
            resampler.process(GOOD)
        with pytest.raises(vorl.VorlError, match="resampling failed"):
            resampler.finish()
