#!/bin/sh
# Creates (or reuses) a virtual environment that also sees the system's Python packages and
# installs the vorl package into it from this directory, with the given libvorl bundled,
# without the package index.
#   usage: python/install-venv.sh PYTHON VENV LIBVORL
set -eu
[ $# -eq 3 ] || { echo "usage: $0 PYTHON VENV LIBVORL" >&2; exit 2; }
python=$1 venv=$2
library=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
source_dir=$(cd "$(dirname "$0")" && pwd)

[ -x "$venv/bin/python" ] || "$python" -m venv --system-site-packages "$venv"

# Build from a copy, so that the build leaves nothing behind in the source tree.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -R "$source_dir/pyproject.toml" "$source_dir/setup.py" "$source_dir/README.md" "$source_dir/vorl" "$work/"
VORL_LIBRARY=$library "$venv/bin/python" -m pip install --quiet --no-index --no-build-isolation \
  --disable-pip-version-check "$work"
"$venv/bin/python" -c 'import vorl; print("vorl", vorl.__version__, "with", vorl.library_path)'
