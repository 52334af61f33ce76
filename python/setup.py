"""Installs the vorl package, with a copy of libvorl inside it when one is at hand.

The library bundled is the file named by the environment variable VORL_LIBRARY or, without
it, build/release/libvorl.so of the source tree this directory belongs to. With neither the
package is pure Python and loads the libvorl installed on the system when imported.
"""

import os
import shutil
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

HERE = Path(__file__).resolve().parent
BUNDLED_NAME = "_libvorl.so"  # the name vorl/_capi.py looks for


def library_to_bundle():
    named = os.environ.get("VORL_LIBRARY")
    if named:
        path = Path(named)
        if not path.is_file():
            raise SystemExit(f"VORL_LIBRARY={named}: no such file")
        return path.resolve()
    built = HERE.parent / "build" / "release" / "libvorl.so"
    return built.resolve() if built.is_file() else None


class BuildWithLibrary(build_py):
    def run(self):
        super().run()
        target = Path(self.build_lib) / "vorl" / BUNDLED_NAME
        library = library_to_bundle()
        if library is not None:
            self.mkpath(str(target.parent))
            shutil.copyfile(library, target)
            target.chmod(0o755)
        elif target.exists():
            target.unlink()  # left by an earlier build: never ship a stale library


class LibraryDistribution(Distribution):
    def has_ext_modules(self):
        # A bundled shared library makes the wheel specific to this platform.
        return library_to_bundle() is not None


setup(
    packages=["vorl"],
    package_data={"vorl": ["py.typed"]},
    cmdclass={"build_py": BuildWithLibrary},
    distclass=LibraryDistribution,
)
