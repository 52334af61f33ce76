#!/usr/bin/env python3
"""Measures the built vorl program on generated test signals and writes a quality report:
PNG plots and a README.md with one table per rate pair and the speed of every preset.

Every figure comes from running the program on raw 32-bit float files; nothing is computed
from filter formulas. The measurement functions take any `convert(x, in_rate, out_rate,
preset)` callable, so they can be checked against converters whose behaviour is known.

    quality_report.py --vorl build/release/vorl --out docs/quality
"""

import argparse
import math
import os
import platform
import re
import resource
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

import numpy as np

PAIRS = ((96000, 44100), (44100, 48000), (48000, 44100), (44100, 96000))
# Presets the program may know; those it accepts are measured, in the order it names them.
PRESET_CANDIDATES = ("fast", "good", "high", "best")
# Passband edges for the ripple figures, as fractions of the lower rate of the pair.
RIPPLE_EDGES = (0.40, 0.43, 0.45)
# Highest multitone frequency, same unit: one multitone measurement per entry.
MULTITONE_TOPS = (0.30, 0.40)
PLOT_FLOOR_DB = -200.0
# Where the stopband is judged from, as a fraction of the lower rate (1.04 x its Nyquist).
STOPBAND_START = 0.52
# Levels whose first crossing marks the transition band in the tables.
TRANSITION_LEVELS_DB = (-0.1, -3.0, -100.0)
SPECTROGRAM_FLOOR_DB = -180.0
TONE_DBFS = -4.0
IMD_LOW_HZ, IMD_HIGH_HZ = 64.59, 6998.0
# Kaiser window for every spectrum: sidelobes near -190 dB, main lobe about +-6.5 bins.
KAISER_BETA = 20.0
LOBE_BINS = 8


@dataclass
class Settings:
    """Signal lengths; the defaults are the report's, tests shorten them."""
    sweep_seconds: float = 6.0
    tone_seconds: float = 3.0
    imd_seconds: float = 4.0
    multitone_seconds: float = 4.0
    edge_seconds: float = 0.25  # left out at both ends of every steady-state measurement
    impulse_spacing: int = 8192  # input frames between the impulses of the response train
    speed_seconds: float = 60.0
    speed_repeats: int = 5


def expected_frames(n_in, in_rate, out_rate):
    """ceil(n_in * out_rate / in_rate) in integers."""
    return -(-n_in * out_rate // in_rate)


def db20(x):
    return 20.0 * np.log10(np.maximum(np.abs(x), 1e-300))


def rate_factors(in_rate, out_rate):
    """(P, Q) with in_rate = g*P and out_rate = g*Q, g = gcd of the rates."""
    g = math.gcd(in_rate, out_rate)
    return in_rate // g, out_rate // g


def lower_rate(in_rate, out_rate):
    return min(in_rate, out_rate)


# ---- the program ------------------------------------------------------------------------------

class VorlProgram:
    """Runs the vorl program on raw f32le files in a scratch directory."""

    def __init__(self, path, workdir):
        self.path = os.path.abspath(path)
        self.workdir = workdir
        self.frames_seen = []  # (in_frames, out_frames, expected) of every conversion

    def _command(self, in_rate, out_rate, preset, channels, src, dst):
        return [self.path, "-q", "--overwrite", "--raw", "-c", str(channels), "-f", "f32le",
                "-R", str(in_rate), "-r", str(out_rate), "--quality", preset, src, dst]

    def _write(self, x, name):
        path = os.path.join(self.workdir, name)
        np.ascontiguousarray(x, dtype="<f4").tofile(path)
        return path

    def run(self, x, in_rate, out_rate, preset):
        """Converts x (frames, or frames x channels); returns the output, the wall time and the
        CPU time (user + system) of the program in seconds."""
        x = np.asarray(x)
        channels = 1 if x.ndim == 1 else x.shape[1]
        src = self._write(x, "in.f32")
        dst = os.path.join(self.workdir, "out.f32")
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        done = subprocess.run(self._command(in_rate, out_rate, preset, channels, src, dst),
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        seconds = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        if done.returncode != 0:
            raise RuntimeError("vorl failed (%d) for %s %d -> %d: %s"
                               % (done.returncode, preset, in_rate, out_rate, done.stderr.strip()))
        y = np.fromfile(dst, dtype="<f4").astype(np.float64)
        if channels > 1:
            y = y.reshape(-1, channels)
        self.frames_seen.append((x.shape[0], y.shape[0],
                                 expected_frames(x.shape[0], in_rate, out_rate)))
        return y, seconds, cpu

    def convert(self, x, in_rate, out_rate, preset):
        return self.run(x, in_rate, out_rate, preset)[0]

    def accepts(self, preset):
        """True when a short conversion with this preset succeeds."""
        src = self._write(np.zeros(64), "probe.f32")
        dst = os.path.join(self.workdir, "probe-out.f32")
        done = subprocess.run(self._command(48000, 44100, preset, 1, src, dst),
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        return done.returncode == 0

    def version(self):
        done = subprocess.run([self.path, "-h"], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
        return done.stdout.splitlines()[0].strip() if done.stdout else "vorl"

    def named_presets(self):
        """The preset names the program lists when it refuses an unknown one."""
        done = subprocess.run([self.path, "--quality", "no-such-preset", "-r", "44100", "x"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        match = re.search(r"\(choose ([^)]*)\)", done.stderr)
        if not match:
            return []
        return [w for w in re.split(r"[,\s]+", match.group(1)) if w and w != "or"]


def discover_presets(program):
    """The presets the program accepts: those its message names, then the known candidates."""
    names = []
    for name in program.named_presets() + list(PRESET_CANDIDATES):
        if name not in names and re.fullmatch(r"[a-z0-9_-]+", name):
            names.append(name)
    return [name for name in names if program.accepts(name)]


# ---- test signals -----------------------------------------------------------------------------

def sines(freqs, amps, phases, rate, n):
    """Sum of sines evaluated at instants 0 .. n-1 of the given rate (float64)."""
    t = np.arange(n, dtype=np.float64) / rate
    out = np.zeros(n)
    for f, a, p in zip(freqs, amps, phases):
        out += a * np.sin(2.0 * np.pi * f * t + p)
    return out


def log_sweep(rate, seconds, f_start, f_end, amplitude=0.5, fade_seconds=0.01):
    n = int(round(seconds * rate))
    t = np.arange(n) / rate
    k = math.log(f_end / f_start)
    phase = 2.0 * np.pi * f_start * seconds / k * (np.exp(t * k / seconds) - 1.0)
    x = amplitude * np.sin(phase)
    fade = int(fade_seconds * rate)
    ramp = 0.5 - 0.5 * np.cos(np.pi * np.arange(fade) / fade)
    x[:fade] *= ramp
    x[n - fade:] *= ramp[::-1]
    return x


def multitone_plan(in_rate, out_rate, top_fraction, count=31):
    """Tone frequencies spread over 20 Hz .. top_fraction x the lower rate, equal amplitudes
    (peak of the sum at most -1 dBFS) and fixed pseudo-random phases."""
    rng = np.random.default_rng(20261216)
    top = top_fraction * lower_rate(in_rate, out_rate)
    freqs = np.geomspace(20.0, top, count) * (1.0 + 0.003 * rng.uniform(-1, 1, count))
    freqs[-1] = min(freqs[-1], top)
    phases = rng.uniform(0, 2 * np.pi, count)
    amp = 10 ** (-1 / 20) / count
    return freqs, np.full(count, amp), phases


def alias_probe(in_rate, out_rate):
    """(tone Hz, product Hz, kind): a tone whose alias (down-sampling) or image (up-sampling)
    lands in the output band. Down to 44.1 kHz it is the familiar 23 kHz tone."""
    if out_rate < in_rate:
        f = 23000.0 if out_rate == 44100 else 0.52 * out_rate
        return f, out_rate - f, "alias"
    f = 0.48 * in_rate
    return f, in_rate - f, "image"


def impulse_train(in_rate, out_rate, spacing):
    """P impulses, P = in_rate / gcd, spaced S = 1 mod P frames apart: together their output
    samples land on every phase of the common grid of both rates."""
    p, _ = rate_factors(in_rate, out_rate)
    s = p * max(1, -(-spacing // p)) + 1
    positions = s // 2 + s * np.arange(p)
    x = np.zeros(s * (p + 1))
    x[positions] = 1.0
    return x, positions, s


# ---- analysis ---------------------------------------------------------------------------------

def steady_part(y, rate, edge_seconds):
    e = int(edge_seconds * rate)
    return y[e:len(y) - e], e


def kaiser_spectrum(y, rate, n=None):
    """Sine-calibrated magnitude spectrum of the middle n samples (a sine of amplitude A peaks
    at A). Returns frequencies, complex bins, the window and n."""
    if n is None:
        n = 1 << int(math.floor(math.log2(len(y))))
    start = (len(y) - n) // 2
    w = np.kaiser(n, KAISER_BETA)
    spectrum = np.fft.rfft(y[start:start + n] * w)
    freqs = np.arange(len(spectrum)) * rate / n
    return freqs, spectrum, w, n


def tone_amplitude(freqs, spectrum, w, n, f):
    """Amplitude of a sine at f from the energy of its main lobe (independent of where f falls
    between bins)."""
    centre = int(round(f / freqs[1]))
    lo, hi = max(1, centre - LOBE_BINS), min(len(spectrum), centre + LOBE_BINS + 1)
    energy = np.sum(np.abs(spectrum[lo:hi]) ** 2)
    return math.sqrt(4.0 * energy / (n * np.sum(w ** 2)))


def tone_level_dbfs(y, rate, f):
    freqs, spectrum, w, n = kaiser_spectrum(y, rate)
    return float(db20(tone_amplitude(freqs, spectrum, w, n, f)))


def equivalent_response(y, positions, in_rate, out_rate, spacing):
    """Interleaves the output samples around every impulse of the train into one impulse
    response on the common grid of both rates (step 1 / (in_rate * Q)), indexed from -K to K,
    with time zero at the impulse's own instant. Returns (h, K, grid rate)."""
    p, q = rate_factors(in_rate, out_rate)
    half_out = (spacing * q) // (2 * p) - 2  # output frames on each side of an impulse
    k_max = half_out * p
    h = np.zeros(2 * k_max + 1)
    filled = np.zeros(2 * k_max + 1, dtype=bool)
    for n in positions:
        m_lo = -(-(n * q - k_max) // p)
        m_hi = (n * q + k_max) // p
        m = np.arange(m_lo, m_hi + 1)
        k = m * p - n * q
        inside = m < len(y)
        h[k[inside] + k_max] = y[m[inside]]
        filled[k[inside] + k_max] = True
    if not filled.all():
        raise RuntimeError("impulse train does not cover every output phase")
    return h, k_max, in_rate * q


@dataclass
class Response:
    freqs: np.ndarray
    mag_db: np.ndarray
    delay: float  # output samples, positive when the output is late
    h: np.ndarray  # equivalent impulse response on the common grid, unit = output samples
    tau: np.ndarray  # time of each h sample, in output samples
    per_output: int  # grid steps per output sample


def frequency_response(h, k_max, grid_rate, in_rate, out_rate, resolution_hz=2.0):
    """Magnitude (dB, unity = 0 dB) up to half the higher rate, and the group delay fitted to
    the phase over the passband to 0.40 x the lower rate."""
    p, q = rate_factors(in_rate, out_rate)
    nfft = 1 << int(math.ceil(math.log2(max(len(h), grid_rate / resolution_hz))))
    f_top = max(in_rate, out_rate) / 2
    bins = int(f_top * nfft / grid_rate) + 1
    spectrum = np.fft.rfft(h, nfft)[:bins] / q  # sum of h over the grid is q at unity gain
    freqs = np.arange(bins) * grid_rate / nfft
    spectrum *= np.exp(2j * np.pi * freqs * k_max / grid_rate)  # time zero at index k_max
    band = (freqs > 0) & (freqs <= 0.40 * lower_rate(in_rate, out_rate))
    phase = np.unwrap(np.angle(spectrum[:bins]))[band]
    omega = 2 * np.pi * freqs[band]
    delay_seconds = -np.dot(omega, phase) / np.dot(omega, omega)
    tau = (np.arange(len(h)) - k_max) / p
    return Response(freqs, db20(spectrum), delay_seconds * out_rate, h, tau, p)


def first_below_hz(resp, level_db):
    """Lowest frequency at which the magnitude falls below level_db (inf if it never does)."""
    below = np.nonzero(resp.mag_db < level_db)[0]
    return float(resp.freqs[below[0]]) if len(below) else math.inf


def worst_stopband_db(resp, in_rate, out_rate):
    """Highest magnitude from STOPBAND_START x the lower rate to the end of the response."""
    band = resp.freqs >= STOPBAND_START * lower_rate(in_rate, out_rate)
    return float(np.max(resp.mag_db[band]))


def ripple_db(resp, in_rate, out_rate, edge):
    band = resp.freqs <= edge * lower_rate(in_rate, out_rate)
    return float(np.max(resp.mag_db[band]) - np.min(resp.mag_db[band]))


def snr_against(y, ideal, rate, edge_seconds):
    n = min(len(y), len(ideal))
    a, _ = steady_part(y[:n], rate, edge_seconds)
    b, _ = steady_part(ideal[:n], rate, edge_seconds)
    err = np.sum((a - b) ** 2)
    return float(10 * np.log10(np.sum(b ** 2) / max(err, 1e-300)))


def imd_db(y, rate):
    """Power of the sidebands 6998 +- k x 64.59 Hz (k = 1..3) relative to the 6998 Hz tone."""
    freqs, spectrum, w, n = kaiser_spectrum(y, rate)
    carrier = tone_amplitude(freqs, spectrum, w, n, IMD_HIGH_HZ) ** 2
    sidebands = sum(tone_amplitude(freqs, spectrum, w, n, IMD_HIGH_HZ + s * k * IMD_LOW_HZ) ** 2
                    for k in (1, 2, 3) for s in (-1, 1))
    return float(10 * np.log10(max(sidebands, 1e-300) / carrier))


@dataclass
class PairResult:
    preset: str
    in_rate: int
    out_rate: int
    response: Response = None
    ripple: dict = field(default_factory=dict)
    transition: dict = field(default_factory=dict)  # level dB -> first frequency below it
    stopband_db: float = 0.0
    snr_db: dict = field(default_factory=dict)  # multitone top fraction -> dB
    probe_hz: float = 0.0
    product_hz: float = 0.0
    product_kind: str = ""
    product_dbfs: float = 0.0
    imd_db: float = 0.0
    lengths: list = field(default_factory=list)  # (in, out, expected) per conversion
    sweep: tuple = None  # (times, freqs, dB) spectrogram
    tone_output: np.ndarray = None
    imd_output: np.ndarray = None
    multitone_error: np.ndarray = None

    @property
    def exact_length(self):
        return all(out == exp for _, out, exp in self.lengths)

    @property
    def rejection_db(self):
        return TONE_DBFS - self.product_dbfs


def spectrogram(y, rate):
    n = 4096 if rate > 48000 else 2048
    hop = n // 8
    w = np.kaiser(n, KAISER_BETA)
    frames = 1 + max(0, (len(y) - n) // hop)
    idx = np.arange(n)[None, :] + hop * np.arange(frames)[:, None]
    spec = np.fft.rfft(y[idx] * w, axis=1)
    level = db20(np.abs(spec) * 2 / np.sum(w))
    times = (hop * np.arange(frames) + n / 2) / rate
    freqs = np.arange(n // 2 + 1) * rate / n
    return times, freqs, level.T


def measure_pair(convert, in_rate, out_rate, preset, settings, keep_plots=True):
    """Runs every measurement signal through convert() and returns a PairResult."""
    r = PairResult(preset, in_rate, out_rate)

    def run(x):
        y = np.asarray(convert(x, in_rate, out_rate, preset), dtype=np.float64)
        r.lengths.append((len(x), len(y), expected_frames(len(x), in_rate, out_rate)))
        return y

    # Impulse train -> equivalent impulse response, magnitude, ripple and delay.
    x, positions, spacing = impulse_train(in_rate, out_rate, settings.impulse_spacing)
    y = run(x)
    h, k_max, grid_rate = equivalent_response(y, positions, in_rate, out_rate, spacing)
    r.response = frequency_response(h, k_max, grid_rate, in_rate, out_rate)
    r.ripple = {e: ripple_db(r.response, in_rate, out_rate, e) for e in RIPPLE_EDGES}
    r.transition = {d: first_below_hz(r.response, d) for d in TRANSITION_LEVELS_DB}
    r.stopband_db = worst_stopband_db(r.response, in_rate, out_rate)

    # Multitones against the same sines evaluated at the output instants.
    for top in MULTITONE_TOPS:
        freqs, amps, phases = multitone_plan(in_rate, out_rate, top)
        n = int(settings.multitone_seconds * in_rate)
        y = run(sines(freqs, amps, phases, in_rate, n))
        ideal = sines(freqs, amps, phases, out_rate, len(y))
        r.snr_db[top] = snr_against(y, ideal, out_rate, settings.edge_seconds)
        if keep_plots and top == MULTITONE_TOPS[0]:  # plotted over time
            m = min(len(y), len(ideal))
            r.multitone_error = y[:m] - ideal[:m]

    # Alias or image of a tone at -4 dBFS.
    r.probe_hz, r.product_hz, r.product_kind = alias_probe(in_rate, out_rate)
    n = int(settings.tone_seconds * in_rate)
    y = run(sines([r.probe_hz], [10 ** (TONE_DBFS / 20)], [0.0], in_rate, n))
    steady, _ = steady_part(y, out_rate, settings.edge_seconds)
    r.product_dbfs = tone_level_dbfs(steady, out_rate, r.product_hz)
    r.tone_output = steady if keep_plots else None

    # Intermodulation: 64.59 Hz and 6998 Hz, 4:1, peak -1 dBFS.
    peak = 10 ** (-1 / 20)
    n = int(settings.imd_seconds * in_rate)
    y = run(sines([IMD_LOW_HZ, IMD_HIGH_HZ], [0.8 * peak, 0.2 * peak], [0.0, 0.0], in_rate, n))
    steady, _ = steady_part(y, out_rate, settings.edge_seconds)
    r.imd_db = imd_db(steady, out_rate)
    r.imd_output = steady if keep_plots else None

    # Log sweep from 10 Hz to the input's Nyquist frequency.
    if keep_plots:
        y = run(log_sweep(in_rate, settings.sweep_seconds, 10.0, in_rate / 2))
        r.sweep = spectrogram(y, out_rate)
    return r


def measure_speed(program, in_rate, out_rate, preset, settings):
    """x real time of a stereo noise file: audio seconds over the least CPU time (user +
    system) of several runs of the whole program (start, filter design, reading and writing
    files). CPU time rather than wall time, so that other work on the machine counts less."""
    rng = np.random.default_rng(7)
    n = int(settings.speed_seconds * in_rate)
    x = 0.3 * rng.uniform(-1, 1, (n, 2))
    best = min(program.run(x, in_rate, out_rate, preset)[2] for _ in range(settings.speed_repeats))
    return settings.speed_seconds / max(best, 1e-6)


# ---- plots ------------------------------------------------------------------------------------

def pair_name(in_rate, out_rate):
    return "%d-%d" % (in_rate, out_rate)


def pair_title(in_rate, out_rate):
    return "%g kHz \u2192 %g kHz" % (in_rate / 1000, out_rate / 1000)


def panel_grid(plt, count, width=6.0, height=3.6):
    cols = 2 if count in (2, 4) else min(count, 3)
    rows = -(-count // cols)
    fig, axes = plt.subplots(rows, cols, figsize=(width * cols, height * rows + 0.6),
                             squeeze=False, constrained_layout=True)
    flat = axes.ravel()
    for ax in flat[count:]:
        ax.set_visible(False)
    return fig, flat[:count]


def plot_sweeps(plt, results, path):
    fig, axes = panel_grid(plt, len(results), 5.5, 4.5)
    image = None
    for ax, r in zip(axes, results):
        times, freqs, level = r.sweep
        # 5 dB colour steps: easier to read off than a continuous scale, and small files.
        image = ax.pcolormesh(times, freqs / 1000, level, shading="auto",
                              cmap=plt.get_cmap("inferno", int(-SPECTROGRAM_FLOOR_DB / 5)),
                              vmin=SPECTROGRAM_FLOOR_DB, vmax=0, rasterized=True)
        ax.set_title("%s: log sweep 10 Hz \u2013 %g kHz" % (r.preset, r.in_rate / 2000))
        ax.set_xlabel("time (s)")
        ax.set_ylabel("frequency (kHz)")
        ax.set_ylim(0, r.out_rate / 2000)
    fig.suptitle("Output spectrogram, %s" % pair_title(results[0].in_rate, results[0].out_rate))
    fig.colorbar(image, ax=list(axes), label="dBFS (sine-calibrated)", shrink=0.9)
    fig.savefig(path, dpi=80)
    plt.close(fig)


def plot_response(plt, results, path):
    r0 = results[0]
    low = lower_rate(r0.in_rate, r0.out_rate)
    fig, (whole, zoom) = plt.subplots(2, 1, figsize=(11, 9))
    for r in results:
        line, = whole.plot(r.response.freqs / 1000, r.response.mag_db, lw=0.9, label=r.preset)
        zoom.plot(r.response.freqs / 1000, r.response.mag_db, lw=0.9, label=r.preset)
        # The tone test reads the response at one stopband frequency far below the floor
        # that rounding the output to 32-bit float sets for an impulse measurement.
        stop_hz = r.probe_hz if r.product_kind == "alias" else r.product_hz
        level = -r.rejection_db
        if level < PLOT_FLOOR_DB:  # below the plot: a triangle at its bottom edge
            whole.plot([stop_hz / 1000], [PLOT_FLOOR_DB + 3], "v", ms=8, color=line.get_color())
        else:
            whole.plot([stop_hz / 1000], [level], "x", ms=8, mew=2, color=line.get_color())
    whole.set_ylim(PLOT_FLOOR_DB, 10)
    whole.set_xlim(0, max(r0.in_rate, r0.out_rate) / 2000)
    whole.axvline(min(r0.in_rate, r0.out_rate) / 2000, color="grey", ls=":", lw=0.8)
    whole.set_title("Magnitude response, %s (impulse train; \u00d7: %s of the tone test, "
                    "\u25bc: below the plot)" % (pair_title(r0.in_rate, r0.out_rate),
                                                 r0.product_kind))
    zoom.set_ylim(-0.001, 0.001)
    zoom.set_xlim(0, 0.5 * low / 1000)
    for e in RIPPLE_EDGES:
        zoom.axvline(e * low / 1000, color="grey", ls=":", lw=0.8)
    zoom.set_title("Passband, \u00b10.001 dB (dotted: 0.40, 0.43, 0.45 \u00d7 %g kHz)"
                   % (low / 1000))
    for ax in (whole, zoom):
        ax.set_xlabel("frequency (kHz)")
        ax.set_ylabel("dB")
        ax.grid(alpha=0.3)
        ax.legend(loc="lower left")
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    plt.close(fig)


def plot_impulse(plt, results, path):
    r0 = results[0]
    fig, (lin, log) = plt.subplots(2, 1, figsize=(11, 9))
    for r in results:
        resp = r.response
        peak = np.max(np.abs(resp.h))
        near = np.abs(resp.tau) <= 24
        line, = lin.plot(resp.tau[near], resp.h[near] / peak, lw=0.9, label=r.preset)
        k = np.arange(len(resp.h)) - len(resp.h) // 2
        on_grid = near & (k % resp.per_output == 0)
        lin.plot(resp.tau[on_grid], resp.h[on_grid] / peak, "o", ms=3, color=line.get_color())
        # Envelope: the largest magnitude within each span of two sample periods of the lower
        # rate (the response oscillates at about that rate).
        _, q = rate_factors(r.in_rate, r.out_rate)
        span = 2 * max(resp.per_output, q)
        blocks = len(resp.h) // span
        env = np.max(np.abs(resp.h[:blocks * span]).reshape(blocks, span), axis=1)
        log.plot(resp.tau[span // 2:blocks * span:span], db20(env / peak), lw=0.8,
                 label=r.preset)
    lin.axvline(0, color="grey", lw=0.8)
    lin.set_title("Impulse response around the impulse's output instant, %s"
                  % pair_title(r0.in_rate, r0.out_rate))
    lin.set_ylabel("relative to peak (dots: output samples)")
    log.set_ylim(PLOT_FLOOR_DB, 5)
    log.axvline(0, color="grey", lw=0.8)
    log.set_ylabel("dB relative to peak")
    log.set_title("Envelope in dB (largest magnitude per two sample periods of the lower rate)")
    for ax in (lin, log):
        ax.set_xlabel("time from the impulse's instant (output samples)")
        ax.grid(alpha=0.3)
        ax.legend(loc="upper right")
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    plt.close(fig)


def plot_spectra(plt, results, path, signal, title, mark):
    fig, axes = panel_grid(plt, len(results), 6.5, 3.6)
    for ax, r in zip(axes, results):
        y = getattr(r, signal)
        freqs, spectrum, w, n = kaiser_spectrum(y, r.out_rate)
        ax.plot(freqs / 1000, db20(np.abs(spectrum) * 2 / np.sum(w)), lw=0.6)
        ax.set_ylim(PLOT_FLOOR_DB, 5)
        ax.set_xlim(0, r.out_rate / 2000)
        ax.set_xlabel("frequency (kHz)")
        ax.set_ylabel("dBFS")
        ax.set_title(r.preset)
        ax.grid(alpha=0.3)
        mark(ax, r)
    fig.suptitle(title)
    fig.savefig(path, dpi=80)
    plt.close(fig)


def mark_product(ax, r):
    text = "%s at %.0f Hz: %.1f dBFS" % (r.product_kind, r.product_hz, r.product_dbfs)
    shown = r.product_dbfs
    if shown < PLOT_FLOOR_DB:  # keep the mark on the plot and say so
        shown = PLOT_FLOOR_DB + 3
        text += " (below this plot)"
    else:
        ax.axhline(shown, color="red", ls="--", lw=0.8)
    ax.plot([r.product_hz / 1000], [shown], "rv")
    ax.annotate(text, (r.product_hz / 1000, shown), textcoords="offset points",
                xytext=(-10, 12), ha="right", color="red")


def mark_imd(ax, r):
    ax.set_xscale("log")
    ax.set_xlim(10 / 1000, r.out_rate / 2000)
    ax.text(0.02, 0.92, "sidebands %.1f dB re 6998 Hz" % r.imd_db, transform=ax.transAxes,
            color="red")


def plot_multitone_error(plt, results, path):
    fig, ax = plt.subplots(figsize=(11, 4.5))
    for r in results:
        err = r.multitone_error
        block = max(1, r.out_rate // 100)
        frames = len(err) // block
        rms = np.sqrt(np.mean(err[:frames * block].reshape(frames, block) ** 2, axis=1))
        ax.plot((np.arange(frames) + 0.5) * block / r.out_rate, db20(rms), lw=0.9, label=r.preset)
    r0 = results[0]
    ax.set_title("Multitone to %.2f \u00d7 %g kHz: error against the analytic ideal, 10 ms RMS, %s"
                 % (MULTITONE_TOPS[0], lower_rate(r0.in_rate, r0.out_rate) / 1000,
                    pair_title(r0.in_rate, r0.out_rate)))
    ax.set_xlabel("time (s)")
    ax.set_ylabel("dBFS")
    ax.grid(alpha=0.3)
    ax.legend(loc="upper right")
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    plt.close(fig)


# ---- the report -------------------------------------------------------------------------------

def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def git_revision(top):
    done = subprocess.run(["git", "-C", top, "rev-parse", "--short", "HEAD"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return done.stdout.strip() if done.returncode == 0 else "unknown"


def fmt_db(x, digits=1):
    return ("%." + str(digits) + "f") % x


def pair_table(results):
    r0 = results[0]
    low = lower_rate(r0.in_rate, r0.out_rate)
    kind = r0.product_kind
    rows = [
        "| preset | multitone SNR, tones to %s \u00d7 %g kHz | %s at %.0f Hz (tone %.0f Hz, "
        "%g dBFS) | %s rejection | worst stopband from %g kHz | ripple to %s \u00d7 %g kHz "
        "| %s dB at | IMD sidebands | length | delay |"
        % (" / ".join("%.2f" % t for t in MULTITONE_TOPS), low / 1000, kind, r0.product_hz,
           r0.probe_hz, TONE_DBFS, kind, STOPBAND_START * low / 1000,
           " / ".join("%.2f" % e for e in RIPPLE_EDGES), low / 1000,
           " / ".join("%g" % d for d in TRANSITION_LEVELS_DB)),
        "|---|---:|---:|---:|---:|---:|---:|---:|---|---:|",
    ]
    for r in results:
        n_in, n_out, n_exp = r.lengths[-1]
        length = ("exact (%d \u2192 %d)" % (n_in, n_out)) if r.exact_length else \
            ("WRONG: %d, expected %d" % (n_out, n_exp))
        cells = [
            r.preset,
            " / ".join(fmt_db(r.snr_db[t]) for t in MULTITONE_TOPS) + " dB",
            fmt_db(r.product_dbfs) + " dBFS",
            fmt_db(r.rejection_db) + " dB",
            fmt_db(r.stopband_db) + " dB",
            " / ".join("%.5f" % r.ripple[e] for e in RIPPLE_EDGES) + " dB",
            " / ".join("%.2f" % (r.transition[d] / 1000) for d in TRANSITION_LEVELS_DB) + " kHz",
            fmt_db(r.imd_db) + " dB",
            length,
            "%.2g samples" % r.response.delay,
        ]
        rows.append("| " + " | ".join(cells) + " |")
    return "\n".join(rows)


def write_readme(out, presets, results, speeds, info):
    lines = [
        "# VORL conversion quality",
        "",
        "Measured from the `vorl` program as built (%s, commit %s) by `make report`, which runs "
        "`tools/quality_report.py`: every figure and plot below comes from converting "
        "generated 32-bit float test signals with the program, one mono raw file per "
        "measurement. Presets measured: %s."
        % (info["version"], info["revision"], ", ".join("`%s`" % p for p in presets)),
        "",
        "## How to read it",
        "",
        "- **Multitone SNR**: 31 sines from 20 Hz to 0.30 or 0.40 \u00d7 the lower rate, peak "
        "\u22121 dBFS, compared with the same sines evaluated at the output instants (no delay "
        "or gain fitted). The first and last 0.25 s are left out. Passband ripple, alias "
        "residue and rounding all count as error.",
        "- **Alias / image**: a \u22124 dBFS tone just above the output's Nyquist frequency "
        "(down-sampling; 23 kHz for 44.1 kHz outputs) must be removed, and its alias at "
        "out rate \u2212 f is measured; up-sampling uses a tone at 0.48 \u00d7 the input rate "
        "and measures its image at 0.52 \u00d7 the input rate. Rejection = tone level \u2212 "
        "residue level. A residue at the noise floor means the true rejection is at least that. "
        "One tone reads the stopband at one frequency, which may fall on a null of the "
        "filter (fast's image at 22932 Hz does); the worst stopband column does not.",
        "- **Worst stopband**: the highest level of the magnitude response from 0.52 "
        "\u00d7 the lower rate (1.04 \u00d7 its Nyquist frequency) to the end of the plot. "
        "Values near \u2212160 dB are the floor of the measurement (see Floors).",
        "- **Magnitude response**: an impulse train with one impulse per output phase; the output "
        "samples around all impulses, interleaved on the common grid of both rates, give the "
        "converter's equivalent impulse response and its magnitude up to half the higher rate. "
        "Ripple is the peak-to-peak variation from 0 Hz to 0.40, 0.43 and 0.45 \u00d7 the lower "
        "rate of the pair.",
        "- **dB at**: the first frequencies where that response falls below \u22120.1, \u22123 "
        "and \u2212100 dB: where the transition band starts, its middle, and where the "
        "stopband begins. For down-sampling, what lies between the output's Nyquist frequency "
        "and the \u2212100 dB point folds back into the top of the band, attenuated as shown.",
        "- **Delay**: fitted to the phase of that response over the passband, in output samples "
        "(0 = the output is time-aligned with the input).",
        "- **Length**: every conversion's output length is compared with "
        "ceil(N \u00d7 out / in); the table shows the sweep file.",
        "- **Multitone error over time**: the tones to 0.30 \u00d7 the lower rate against the "
        "ideal, 10 ms RMS, over the whole file: a fault where the program joins its blocks "
        "would stand out as a spike. The rise at both ends is the start and end of the signal "
        "itself (left out of the SNR).",
        "- **IMD**: 64.59 Hz and 6998 Hz at 4:1, peak \u22121 dBFS; power of the sidebands "
        "6998 \u00b1 k \u00d7 64.59 Hz (k = 1..3) relative to the 6998 Hz tone.",
        "- **Floors**: the magnitude response treats the converter as one filter for all "
        "output phases. The program differs slightly from phase to phase (through the residues "
        "of its inner stages and, in fast and good, single-precision rounding); those "
        "differences show as a noise-like floor near \u2212150 to \u2212160 dB across the "
        "measured response, and in the tone plots as weak spurs or noise spread over the band "
        "rather than as one alias product. The stopband itself may lie lower: the \u00d7 in "
        "each magnitude plot is the single-tone measurement at its frequency.",
        "- Spectra use a Kaiser window (\u03b2 = 20) and are calibrated so that a sine shows "
        "its amplitude; the noise floor per bin lies far below the total noise.",
        "",
        "## Speed",
        "",
        "\u00d7 real time for a %g s stereo noise file: its duration over the CPU time (user + "
        "system) of the whole program (start, filter design, reading and writing the files), "
        "least of %d runs, on %s (%d logical CPUs; 5-minute load average %.1f when the report "
        "was made). The program runs on one thread."
        % (info["speed_seconds"], info["repeats"], info["cpu"], info["cpus"], info["load"]),
        "",
        "| preset | " + " | ".join(pair_title(*p) for p in PAIRS) + " |",
        "|---|" + "---:|" * len(PAIRS),
    ]
    for preset in presets:
        lines.append("| %s | " % preset + " | ".join("%.0f\u00d7" % speeds[(preset, p)]
                                                     for p in PAIRS) + " |")
    lines += ["", "## 23 kHz tone, 96 kHz \u2192 44.1 kHz", "",
              "![23 kHz tone](alias-23k-96000-44100.png)", ""]
    for pair in PAIRS:
        name = pair_name(*pair)
        rs = [results[(p, pair)] for p in presets]
        lines += ["## " + pair_title(*pair), "", pair_table(rs), "",
                  "![sweep](sweep-%s.png)" % name, "",
                  "![magnitude response](response-%s.png)" % name, "",
                  "![impulse response](impulse-%s.png)" % name, "",
                  "![intermodulation](imd-%s.png)" % name, "",
                  "![multitone error](error-%s.png)" % name, ""]
    with open(os.path.join(out, "README.md"), "w") as f:
        f.write("\n".join(lines))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vorl", default="build/release/vorl", help="the program to measure")
    parser.add_argument("--out", default="docs/quality", help="directory for README.md and plots")
    args = parser.parse_args(argv)

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    started = time.perf_counter()
    settings = Settings()
    os.makedirs(args.out, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="vorl-report-") as work:
        program = VorlProgram(args.vorl, work)
        presets = discover_presets(program)
        if not presets:
            sys.exit("quality_report: %s accepts no quality preset" % args.vorl)
        print("presets: %s" % ", ".join(presets), flush=True)
        results, speeds = {}, {}
        for pair in PAIRS:
            for preset in presets:
                r = measure_pair(program.convert, pair[0], pair[1], preset, settings)
                results[(preset, pair)] = r
                speeds[(preset, pair)] = measure_speed(program, pair[0], pair[1], preset, settings)
                print("%-5s %s: SNR %.1f dB, %s %.1f dBFS, ripple %.5f dB, delay %.2g, %s, %.0fx"
                      % (preset, pair_title(*pair), r.snr_db[MULTITONE_TOPS[0]], r.product_kind,
                         r.product_dbfs, r.ripple[0.45], r.response.delay,
                         "exact" if r.exact_length else "WRONG LENGTH", speeds[(preset, pair)]),
                      flush=True)
            rs = [results[(p, pair)] for p in presets]
            name = pair_name(*pair)
            plot_sweeps(plt, rs, os.path.join(args.out, "sweep-%s.png" % name))
            plot_response(plt, rs, os.path.join(args.out, "response-%s.png" % name))
            plot_impulse(plt, rs, os.path.join(args.out, "impulse-%s.png" % name))
            plot_spectra(plt, rs, os.path.join(args.out, "imd-%s.png" % name), "imd_output",
                         "Intermodulation: 64.59 Hz + 6998 Hz (4:1), output spectrum, %s"
                         % pair_title(*pair), mark_imd)
            plot_multitone_error(plt, rs, os.path.join(args.out, "error-%s.png" % name))
            if pair == (96000, 44100):
                plot_spectra(plt, rs, os.path.join(args.out, "alias-23k-96000-44100.png"),
                             "tone_output", "23 kHz tone at \u22124 dBFS, 96 kHz \u2192 44.1 kHz: "
                             "output spectrum", mark_product)
            for r in rs:  # the plots are written; keep only the figures
                r.sweep = r.tone_output = r.imd_output = r.multitone_error = None
        top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        info = {"version": program.version(), "revision": git_revision(top), "cpu": cpu_name(),
                "cpus": os.cpu_count() or 1, "repeats": settings.speed_repeats,
                "speed_seconds": settings.speed_seconds, "load": os.getloadavg()[1]}
        write_readme(args.out, presets, results, speeds, info)
    print("report written to %s in %.0f s" % (args.out, time.perf_counter() - started))


if __name__ == "__main__":
    main()
