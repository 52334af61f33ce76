"""vorl: exact-length, zero-delay sample-rate conversion of numpy arrays with libvorl.

>>> import numpy as np, vorl
>>> x = np.zeros((44100, 2), dtype=np.float32)         # 1 s of stereo at 44.1 kHz
>>> vorl.resample(x, 44100, 48000).shape               # exactly ceil(N * 48000 / 44100) frames
(48000, 2)

- :func:`resample` converts a whole array (float32, float64, int16 or int32; 1 to 8 channels).
- :class:`Resampler` converts a stream block by block (``process``, ``finish``).
- :class:`Plan` builds the filters once for many resamplers and threads; conversions release
  the global interpreter lock, so threads run in parallel.
- :class:`VorlError` carries the library's status and its text.
"""

from ._capi import library_identification, library_max_channels, library_path, library_version
from ._resampler import Dither, Plan, Quality, Resampler, VorlError, output_frames, resample

__version__ = "3.0.1"

__all__ = [
    "Dither",
    "Plan",
    "Quality",
    "Resampler",
    "VorlError",
    "library_identification",
    "library_max_channels",
    "library_path",
    "library_version",
    "output_frames",
    "resample",
]
