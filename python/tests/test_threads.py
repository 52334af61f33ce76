"""Conversions in several threads at once give the same output as one after the other."""

import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import vorl
from signals import tones

THREADS = 4


def run_together(work, count=THREADS):
    """Runs work(i) for i < count in as many threads, all started at once; returns results."""
    barrier = threading.Barrier(count)

    def start(i):
        barrier.wait()
        return work(i)

    with ThreadPoolExecutor(count) as pool:
        return list(pool.map(start, range(count)))


def test_resamplers_on_one_plan_in_parallel_threads():
    signals = [tones(30000 + 977 * i, 2, 48000, seed=30 + i) for i in range(THREADS)]
    expected = [vorl.resample(s, 48000, 44100, quality="high") for s in signals]
    with vorl.Plan(48000, 44100, 2, quality="high", max_block=4096) as plan:

        def convert(i):
            outputs = []
            for _ in range(3):
                with plan.resampler() as resampler:
                    pieces = [resampler.process(signals[i][s : s + 1500 + i]) for s in range(0, len(signals[i]), 1500 + i)]
                    outputs.append(np.concatenate(pieces + [resampler.finish()]))
            return outputs

        results = run_together(convert)
    for i, outputs in enumerate(results):
        for out in outputs:
            np.testing.assert_array_equal(out, expected[i])


def test_resample_in_parallel_threads_with_shared_and_different_settings():
    x = tones(20000, 2, 44100, seed=40)
    settings = [(48000, "good"), (48000, "good"), (32000, "high"), (96000, "fast")]
    expected = [vorl.resample(x, 44100, rate, quality=q) for rate, q in settings]
    vorl._resampler._plan_cache.clear()  # every thread races to build or find its plan
    results = run_together(lambda i: [vorl.resample(x, 44100, settings[i][0], quality=settings[i][1])
                                      for _ in range(3)])
    for i, outputs in enumerate(results):
        for out in outputs:
            np.testing.assert_array_equal(out, expected[i])


def test_a_plan_closed_while_its_streams_run_in_other_threads():
    x = tones(40000, 1, 44100, seed=50)[:, 0]
    expected = vorl.resample(x, 44100, 22050)
    plan = vorl.Plan(44100, 22050)
    resamplers = [plan.resampler() for _ in range(THREADS)]

    def convert(i):
        if i == 0:
            plan.close()
        resampler = resamplers[i]
        pieces = [resampler.process(x[s : s + 3000]) for s in range(0, len(x), 3000)]
        out = np.concatenate(pieces + [resampler.finish()])
        resampler.close()
        return out

    for out in run_together(convert):
        np.testing.assert_array_equal(out, expected)
