"""vorl.Resampler and vorl.Plan: block splits, lifecycle and sharing."""

import numpy as np
import pytest

import vorl
from signals import tones


def stream_in_blocks(resampler: vorl.Resampler, x: np.ndarray, sizes) -> np.ndarray:
    pieces, start, i = [], 0, 0
    while start < len(x):
        size = sizes[i % len(sizes)]
        pieces.append(resampler.process(x[start : start + size]))
        start += size
        i += 1
    pieces.append(resampler.finish())
    return np.concatenate(pieces)


@pytest.mark.parametrize("sizes", [[1], [7, 1, 130], [1000], [4096, 3], [100000]])
@pytest.mark.parametrize("max_block", [0, 256])
@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int16, np.int32])
def test_output_does_not_depend_on_the_blocks(sizes, max_block, dtype):
    x = tones(5003, 2, 48000, seed=11)
    if np.dtype(dtype).kind == "i":
        x = np.round(x * np.iinfo(dtype).max).astype(dtype)
    else:
        x = x.astype(dtype)
    whole = vorl.resample(x, 48000, 44100, quality="high")
    with vorl.Resampler(48000, 44100, 2, quality="high", max_block=max_block) as resampler:
        streamed = stream_in_blocks(resampler, x, sizes)
        assert resampler.frames_in == len(x) and resampler.frames_out == len(whole)
    assert streamed.dtype == dtype
    np.testing.assert_array_equal(streamed, whole)


def test_channels_first_blocks_and_one_channel_blocks():
    x = tones(3000, 2, 44100, seed=12)
    whole = vorl.resample(x, 44100, 48000)
    with vorl.Resampler(44100, 48000, 2, axis=-1) as resampler:
        pieces = [resampler.process(x[:1000].T), resampler.process(x[1000:].T), resampler.finish()]
    assert all(p.shape[0] == 2 for p in pieces)
    np.testing.assert_array_equal(np.concatenate(pieces, axis=1), whole.T)

    mono = x[:, 0]
    with vorl.Resampler(44100, 48000) as resampler:
        pieces = [resampler.process(mono[:1000]), resampler.process(mono[1000:]), resampler.finish()]
    assert all(p.ndim == 1 for p in pieces)
    np.testing.assert_array_equal(np.concatenate(pieces), vorl.resample(mono, 44100, 48000))


def test_lifecycle():
    x = tones(2000, 1, 44100, seed=13)[:, 0]
    resampler = vorl.Resampler(44100, 48000, dtype=np.float32)
    assert resampler.process(x[:0]).shape == (0,)
    out = [resampler.process(x), resampler.finish()]
    assert sum(len(p) for p in out) == vorl.output_frames(2000, 44100, 48000)
    assert resampler.finish().shape == (0,)  # drained: nothing more
    with pytest.raises(ValueError, match="finish"):
        resampler.process(x)
    resampler.close()
    resampler.close()
    assert resampler.closed
    with pytest.raises(ValueError, match="closed"):
        resampler.finish()
    with vorl.Resampler(44100, 48000) as resampler:
        pass
    assert resampler.closed


def test_finish_without_input_gives_nothing():
    with vorl.Resampler(44100, 48000, 2) as resampler:
        out = resampler.finish()
    assert out.shape == (0, 2) and out.dtype == np.float32


def test_streams_on_one_plan_equal_streams_of_their_own():
    x = tones(6000, 3, 96000, seed=14)
    with vorl.Resampler(96000, 44100, 3, quality="high", dither="shaped", bits=24) as own:
        expected = stream_in_blocks(own, x, [999])
    with vorl.Plan(96000, 44100, 3, quality="high", dither="shaped", bits=24) as plan:
        assert (plan.in_rate, plan.out_rate, plan.channels, plan.quality, plan.dither, plan.bits) == (
            96000, 44100, 3, "high", "shaped", 24)
        first, second = plan.resampler(), plan.resampler()
        # Interleaved use of two streams of one plan: no state is shared.
        for start in range(0, len(x), 999):
            first.process(x[start : start + 999])
            second.process(x[start : start + 999])
        first.finish(), second.finish()
        with plan.resampler() as third:
            np.testing.assert_array_equal(stream_in_blocks(third, x, [999]), expected)
        np.testing.assert_array_equal(plan.resample(x), expected)


def test_plan_outlives_its_python_object_while_streams_are_open():
    x = tones(4000, 2, 44100, seed=15)
    plan = vorl.Plan(44100, 48000, 2, max_block=512)
    resampler = plan.resampler()
    plan.close()
    assert plan.closed
    with pytest.raises(ValueError, match="closed"):
        plan.resampler()
    del plan
    np.testing.assert_array_equal(stream_in_blocks(resampler, x, [2000]), vorl.resample(x, 44100, 48000))
    resampler.close()


def test_plan_max_block_splits_large_blocks():
    x = tones(5000, 2, 44100, seed=16)
    with vorl.Plan(44100, 48000, 2, max_block=300) as plan:
        assert plan.max_block == 300
        np.testing.assert_array_equal(plan.resample(x), vorl.resample(x, 44100, 48000))
        with plan.resampler() as resampler:
            np.testing.assert_array_equal(stream_in_blocks(resampler, x, [4999]), vorl.resample(x, 44100, 48000))
