"""Loading libvorl and declaring its C interface for ctypes.

The library is looked up, in this order, at:

1. the path in the environment variable ``VORL_LIBRARY`` (and nowhere else when it is set);
2. the copy bundled inside this package when it was installed from a build tree;
3. the system's search path (``libvorl.so.3``, as installed by ``make install``).

Every foreign call made through ctypes releases the global interpreter lock while it runs,
so conversions in several Python threads run in parallel.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
from pathlib import Path

# The ABI this module declares: the major version of the library it was written for.
ABI_MAJOR = 3

OK = 0
ERR_INVALID = -1
ERR_UNSUPPORTED = -2
ERR_NOMEM = -3
ERR_FAILED = -4

QUALITY_FAST = 0
QUALITY_GOOD = 1
QUALITY_HIGH = 2

DITHER_TPDF = 1
DITHER_SHAPED = 2
OUTPUT_16BIT = 4
OUTPUT_24BIT = 8

MAX_CHANNELS = 8
RECORD_SIZE = 32

BUNDLED_NAME = "_libvorl.so"


class vorl_info(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("version", ctypes.c_char_p),
        ("identification", ctypes.c_char_p),
        ("max_channels", ctypes.c_uint64),
    ]


class vorl_config(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("in_rate", ctypes.c_uint32),
        ("out_rate", ctypes.c_uint32),
        ("channels", ctypes.c_uint32),
        ("quality", ctypes.c_uint32),
        ("dither_flags", ctypes.c_uint32),
        ("decimate", ctypes.c_uint32),
        ("max_block", ctypes.c_uint32),
    ]


_status = ctypes.c_int32
_handle_p = ctypes.POINTER(ctypes.c_void_p)
_size_p = ctypes.POINTER(ctypes.c_size_t)

# name: (result type, argument types)
_PROTOTYPES = {
    "vorl_get_info": (_status, [ctypes.POINTER(vorl_info)]),
    "vorl_status_string": (ctypes.c_char_p, [_status]),
    "vorl_config_init": (_status, [ctypes.POINTER(vorl_config), ctypes.c_uint32]),
    "vorl_plan_create": (_status, [ctypes.POINTER(vorl_config), _handle_p]),
    "vorl_plan_release": (_status, [_handle_p]),
    "vorl_stream_create": (_status, [ctypes.POINTER(vorl_config), _handle_p]),
    "vorl_stream_open": (_status, [ctypes.c_void_p, _handle_p]),
    "vorl_stream_destroy": (_status, [_handle_p]),
    "vorl_stream_process": (
        _status,
        [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t, _size_p],
    ),
    "vorl_stream_finish": (_status, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, _size_p]),
}


def _candidates() -> list[str]:
    explicit = os.environ.get("VORL_LIBRARY")
    if explicit:
        return [explicit]
    found = []
    bundled = Path(__file__).with_name(BUNDLED_NAME)
    if bundled.is_file():
        found.append(str(bundled))
    found.append(f"libvorl.so.{ABI_MAJOR}")
    system = ctypes.util.find_library("vorl")
    if system:
        found.append(system)
    return found


def _load() -> tuple[ctypes.CDLL, str]:
    errors = []
    for path in _candidates():
        try:
            lib = ctypes.CDLL(path)
        except OSError as error:
            errors.append(f"  {path}: {error}")
            continue
        for name, (restype, argtypes) in _PROTOTYPES.items():
            try:
                function = getattr(lib, name)
            except AttributeError:
                errors.append(f"  {path}: no function {name}")
                break
            function.restype = restype
            function.argtypes = argtypes
        else:
            return lib, path
    raise ImportError(
        "cannot load libvorl; build it (make build) and install this package from the build tree, "
        "install the library (make install), or set VORL_LIBRARY to the path of libvorl.so. Tried:\n"
        + "\n".join(errors)
    )


lib, library_path = _load()


def _read_info() -> tuple[str, str, int]:
    info = vorl_info()
    info.size = ctypes.sizeof(vorl_info)
    status = lib.vorl_get_info(ctypes.byref(info))
    if status != OK or not info.version:
        raise ImportError(f"{library_path} is not a usable libvorl (vorl_get_info returned {status})")
    return info.version.decode(), (info.identification or b"").decode(), int(info.max_channels)


library_version, library_identification, library_max_channels = _read_info()
if library_version.split(".")[0] != str(ABI_MAJOR):
    raise ImportError(
        f"{library_path} is libvorl {library_version}; this package needs libvorl {ABI_MAJOR}.x"
    )


def status_text(status: int) -> str:
    """The library's own text for a status value."""
    return lib.vorl_status_string(status).decode()
