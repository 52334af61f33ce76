#!/usr/bin/env python3
"""Speed and accuracy of vorl.resample next to scipy.signal.resample_poly, and the speed-up of
two threads over one, in one run.

Signal: 60 s of stereo at 44.1 kHz, a sum of sines from 100 Hz to 18 kHz (different in the two
channels), converted to 48 kHz. SNR is measured against the same sines computed at the
output instants, over the middle of the signal (both converters treat the ends
differently). Times are the best of --repeat runs.

    python3 python/bench/bench_resample.py [--seconds 60] [--repeat 3]
"""

from __future__ import annotations

import argparse
import os
import threading
import time

import numpy as np

import vorl

IN_RATE, OUT_RATE = 44100, 48000
# (frequency in Hz, amplitude) per channel; peaks stay below 0.9.
TONES = [
    [(100.0, 0.2), (997.0, 0.2), (5000.0, 0.15), (12000.0, 0.15), (18000.0, 0.15)],
    [(440.0, 0.2), (3100.0, 0.2), (7700.0, 0.15), (15000.0, 0.15), (17500.0, 0.1)],
]


def sines(frames: int, rate: int) -> np.ndarray:
    t = np.arange(frames) / rate
    out = np.zeros((frames, len(TONES)))
    for channel, tones in enumerate(TONES):
        for frequency, amplitude in tones:
            out[:, channel] += amplitude * np.sin(2 * np.pi * frequency * t)
    return out


def snr_db(actual: np.ndarray, ideal: np.ndarray) -> float:
    middle = slice(len(ideal) // 10, len(ideal) - len(ideal) // 10)
    error = actual[middle].astype(np.float64) - ideal[middle]
    return 10 * np.log10(np.sum(ideal[middle] ** 2) / np.sum(error**2))


def best_time(function, repeat: int):
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best, result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    frames = int(args.seconds * IN_RATE)
    x64 = sines(frames, IN_RATE)
    x32 = x64.astype(np.float32)
    ideal = sines(vorl.output_frames(frames, IN_RATE, OUT_RATE), OUT_RATE)
    print(f"{args.seconds:g} s of stereo, {IN_RATE} -> {OUT_RATE} Hz; libvorl {vorl.library_version}, "
          f"numpy {np.__version__}; cores usable: {len(os.sched_getaffinity(0))}, load average "
          f"{os.getloadavg()[0]:.1f}; best of {args.repeat}")
    print(f"{'converter':44} {'seconds':>8} {'x realtime':>11} {'SNR dB':>7} {'frames':>9}")

    rows = []
    for quality in ("fast", "good", "high"):
        seconds, y = best_time(lambda: vorl.resample(x32, IN_RATE, OUT_RATE, quality=quality), args.repeat)
        rows.append((f"vorl.resample float32, {quality}", seconds, y))
    seconds, y = best_time(lambda: vorl.resample(x64, IN_RATE, OUT_RATE), args.repeat)
    rows.append(("vorl.resample float64 in/out, good", seconds, y))
    try:
        import scipy
        from scipy.signal import resample_poly
    except ImportError:
        print("scipy is not installed (python3-scipy): no comparison")
    else:
        up, down = OUT_RATE // np.gcd(IN_RATE, OUT_RATE), IN_RATE // np.gcd(IN_RATE, OUT_RATE)
        seconds, y = best_time(lambda: resample_poly(x64, up, down, axis=0), args.repeat)
        rows.append((f"scipy {scipy.__version__} resample_poly float64", seconds, y))
        seconds, y = best_time(lambda: resample_poly(x32, up, down, axis=0), args.repeat)
        rows.append((f"scipy {scipy.__version__} resample_poly float32", seconds, y))

    for name, seconds, y in rows:
        print(f"{name:44} {seconds:8.3f} {args.seconds / seconds:11.0f} {snr_db(y, ideal):7.1f} {len(y):9d}")
    good = next(s for n, s, _ in rows if n == "vorl.resample float32, good")
    for name, seconds, _ in rows:
        if name.startswith("scipy"):
            print(f"{name} takes {seconds / good:.2f} x the time of vorl.resample (float32, good)")

    # Threads: the same two conversions one after the other in one thread, then in two
    # threads at once, on streams of one shared plan. CPU time over wall time shows how much
    # of the time both threads ran at once (2.0: all of it), whatever else loads the machine.
    signals = [x32, np.ascontiguousarray(x32[::-1])]
    with vorl.Plan(IN_RATE, OUT_RATE, 2) as plan:

        def sequential():
            for s in signals:
                plan.resample(s)

        def parallel():
            threads = [threading.Thread(target=plan.resample, args=(s,)) for s in signals]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()

        for name, function in (("one thread", sequential), ("two threads", parallel)):
            best_wall, best_cpu = float("inf"), 0.0
            for _ in range(args.repeat):
                wall, cpu = time.perf_counter(), time.process_time()
                function()
                wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
                if wall < best_wall:
                    best_wall, best_cpu = wall, cpu
            print(f"two conversions (good), {name:11}: {best_wall:.3f} s wall, {best_cpu:.3f} s CPU, "
                  f"CPU/wall {best_cpu / best_wall:.2f}")
            if name == "one thread":
                one = best_wall
    print(f"speed-up of two threads over one: {one / best_wall:.2f}")

if __name__ == "__main__":
    main()
