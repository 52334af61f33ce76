#!/usr/bin/env python3
"""Checks the measurements of tools/quality_report.py against converters whose result is known
(a 2:1 sample dropper with a chosen gain, delay, length error or square-law distortion), its
file plumbing and preset discovery through a stand-in program, and one small pair of the real
program.

    quality_report_test.py [path/to/vorl]
"""

import math
import os
import stat
import sys
import tempfile
import textwrap
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import quality_report as qr  # noqa: E402

VORL = None  # the real program, from the command line
IN_RATE, OUT_RATE = 48000, 24000
SMALL = qr.Settings(tone_seconds=1.0, imd_seconds=2.0, multitone_seconds=1.0, edge_seconds=0.2,
                    impulse_spacing=8192, speed_seconds=0.5, speed_repeats=1)


def dropper(gain=1.0, delay=0, drop_last=False, square=0.0):
    """A 2:1 'converter' that keeps every other input frame: y[m] = g * x[2 (m - delay)],
    plus square * y^2. It passes everything below 12 kHz unchanged and folds the rest."""
    def convert(x, in_rate, out_rate, preset):
        assert (in_rate, out_rate) == (IN_RATE, OUT_RATE)
        kept = np.asarray(x, dtype=np.float32).astype(np.float64)[::2]
        y = np.zeros(len(kept))
        y[delay:] = gain * kept[:len(kept) - delay]
        y = y + square * y ** 2
        return y[:-1] if drop_last else y
    return convert


def multitone_snr(gain, delay, top):
    """Signal-to-error ratio of the report's multitone scaled by `gain` and delayed by `delay`
    output frames, from the tone amplitudes alone: each tone leaves an error of
    |gain * exp(-j w delay) - 1| times its amplitude."""
    freqs, amps, _ = qr.multitone_plan(IN_RATE, OUT_RATE, top)
    w = 2 * np.pi * freqs / OUT_RATE
    error = np.sum(amps ** 2 * (gain ** 2 - 2 * gain * np.cos(w * delay) + 1))
    return 10 * math.log10(np.sum(amps ** 2) / error)


class KnownConverters(unittest.TestCase):
    """Each measurement against the value that the stand-in converter must produce."""

    def measure(self, convert):
        return qr.measure_pair(convert, IN_RATE, OUT_RATE, "test", SMALL, keep_plots=False)

    def test_gain_delay_and_alias_of_sample_droppers(self):
        cases = [  # gain, delay (output frames)
            (1.0, 0),
            (0.5, 0),
            (1.0, 3),
            (0.25, 7),
        ]
        for gain, delay in cases:
            with self.subTest(gain=gain, delay=delay):
                r = self.measure(dropper(gain, delay))
                gain_db = 20 * math.log10(gain)
                # Flat response at the gain over the whole band, no ripple.
                np.testing.assert_allclose(r.response.mag_db, gain_db, atol=1e-6)
                for edge in qr.RIPPLE_EDGES:
                    self.assertLess(r.ripple[edge], 1e-6)
                self.assertAlmostEqual(r.stopband_db, gain_db, delta=1e-6)
                for level in qr.TRANSITION_LEVELS_DB:  # never crossed, or at once
                    self.assertEqual(r.transition[level], 0.0 if gain_db < level else math.inf)
                self.assertAlmostEqual(r.response.delay, delay, delta=1e-6)
                # Nothing removes the 12480 Hz probe: its alias at 11520 Hz keeps the tone's
                # level times the gain.
                self.assertEqual((r.probe_hz, r.product_hz, r.product_kind),
                                 (12480.0, 11520.0, "alias"))
                self.assertAlmostEqual(r.product_dbfs, qr.TONE_DBFS + gain_db, delta=0.01)
                self.assertAlmostEqual(r.rejection_db, -gain_db, delta=0.01)
                self.assertTrue(r.exact_length)
                for top in qr.MULTITONE_TOPS:
                    if delay == 0 and gain == 1.0:  # only the float rounding of the input
                        self.assertGreater(r.snr_db[top], 130.0)
                    else:
                        self.assertAlmostEqual(r.snr_db[top], multitone_snr(gain, delay, top),
                                               delta=0.05)
                self.assertLess(r.imd_db, -120.0)

    def test_square_law_distortion_gives_its_sidebands(self):
        # x^2 of a1 sin(w1 t) + a2 sin(w2 t) holds a1 a2 cos((w2 -+ w1) t): two sidebands of
        # amplitude c a1 each beside the carrier a2.
        c = 1e-3
        a1 = 0.8 * 10 ** (-1 / 20)
        r = self.measure(dropper(square=c))
        self.assertAlmostEqual(r.imd_db, 10 * math.log10(2 * (c * a1) ** 2), delta=0.05)

    def test_a_missing_frame_is_a_wrong_length(self):
        r = self.measure(dropper(drop_last=True))
        self.assertFalse(r.exact_length)
        for n_in, n_out, expected in r.lengths:
            self.assertEqual(expected, -(-n_in // 2))
            self.assertEqual(n_out, expected - 1)

    def test_expected_frames(self):
        for n, a, b, want in [(0, 44100, 48000, 0), (1, 44100, 48000, 2), (441, 44100, 48000, 480),
                              (442, 44100, 48000, 482), (320, 96000, 44100, 147),
                              (321, 96000, 44100, 148), (10**12 + 1, 48000, 44100, 918750000001)]:
            self.assertEqual(qr.expected_frames(n, a, b), want)


STAND_IN = textwrap.dedent("""\
    #!{python}
    # Stand-in for the program: accepts the presets in $STAND_IN_PRESETS, converts raw f32 by
    # keeping every other frame.
    import os, sys
    import numpy as np
    args = sys.argv[1:]
    known = os.environ["STAND_IN_PRESETS"].split()
    preset = args[args.index("--quality") + 1]
    if preset not in known:
        sys.stderr.write("Error: Invalid quality preset '%s' (choose %s, or %s)\\n"
                         % (preset, ", ".join(known[:-1]), known[-1]))
        sys.exit(1)
    channels = int(args[args.index("-c") + 1])
    x = np.fromfile(args[-2], dtype="<f4").reshape(-1, channels)
    x[::2].tofile(args[-1])
""")


class ProgramPlumbing(unittest.TestCase):
    """Raw files in and out and preset discovery, through a stand-in program."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "stand-in")
        with open(self.path, "w") as f:
            f.write(STAND_IN.format(python=sys.executable))
        os.chmod(self.path, os.stat(self.path).st_mode | stat.S_IXUSR)

    def tearDown(self):
        self.dir.cleanup()

    def test_presets_are_those_the_program_accepts(self):
        program = qr.VorlProgram(self.path, self.dir.name)
        cases = [
            ("fast good high", ["fast", "good", "high"]),
            ("fast good high best", ["fast", "good", "high", "best"]),
            ("good best", ["good", "best"]),  # a candidate it does not name is still probed
            ("fast good high extra", ["fast", "good", "high", "extra"]),
        ]
        for accepted, expected in cases:
            with self.subTest(accepted=accepted):
                os.environ["STAND_IN_PRESETS"] = accepted
                self.assertEqual(qr.discover_presets(program), expected)

    def test_measurements_through_files(self):
        os.environ["STAND_IN_PRESETS"] = "fast good high"
        program = qr.VorlProgram(self.path, self.dir.name)
        r = qr.measure_pair(program.convert, IN_RATE, OUT_RATE, "good", SMALL, keep_plots=False)
        self.assertTrue(r.exact_length)
        self.assertEqual(len(program.frames_seen), len(r.lengths))
        self.assertAlmostEqual(r.product_dbfs, qr.TONE_DBFS, delta=0.01)
        self.assertAlmostEqual(r.response.delay, 0.0, delta=1e-6)
        y, seconds, cpu = program.run(np.tile([[0.5, -0.25]], (10, 1)), IN_RATE, OUT_RATE,
                                      "fast")
        np.testing.assert_array_equal(y, np.tile([[0.5, -0.25]], (5, 1)))
        self.assertGreater(seconds, 0.0)
        self.assertGreater(cpu, 0.0)


class RealProgram(unittest.TestCase):
    """One small pair of the built program, against its design targets: time-aligned, exact
    length, flat to 0.43 x 44.1 kHz within +-0.001 dB, 100 dB down from 1.04 x the output's
    Nyquist frequency with fast."""

    def setUp(self):
        if VORL is None:
            self.skipTest("no program given")

    def test_fast_48000_to_44100(self):
        with tempfile.TemporaryDirectory() as work:
            program = qr.VorlProgram(VORL, work)
            presets = qr.discover_presets(program)
            for name in ("fast", "good", "high"):
                self.assertIn(name, presets)
            self.assertNotIn("no-such-preset", presets)
            r = qr.measure_pair(program.convert, 48000, 44100, "fast", SMALL, keep_plots=False)
        self.assertTrue(r.exact_length, r.lengths)
        self.assertLess(abs(r.response.delay), 1e-3)
        self.assertLess(r.ripple[0.43], 0.002)
        self.assertGreater(r.rejection_db, 100.0)
        self.assertLessEqual(r.transition[-100.0], 1.04 * 44100 / 2)
        self.assertLess(r.stopband_db, -100.0)
        self.assertGreater(r.snr_db[0.30], 100.0)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        VORL = sys.argv.pop(1)
    unittest.main()
