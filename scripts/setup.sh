#!/usr/bin/env bash
# Prepares a Debian 12 machine for vegidx: the system packages it builds
# against, and a Python 3.13 virtual environment in .venv with the build and
# test dependencies. vegidx itself is built and installed by `make install`.
# Safe to re-run: it installs only what is missing.
set -euo pipefail
# shellcheck source=scripts/apt_missing.sh
. "$(dirname "$0")/apt_missing.sh"
cd "$(dirname "$0")/.."

VENV=${VENV:-.venv}
# python3-gdal brings gdal_calc.py and GNU time measures peak memory, both for
# the benchmark; valgrind serves the leak test; the aarch64 cross compiler
# checks that the CPU path builds on ARM; binutils (objdump) and openssl (the
# wheel's HTTPS test makes its own certificates) serve the wheel's tests.
APT_PACKAGES=(build-essential cmake pkg-config binutils libgdal-dev libdeflate-dev gdal-bin python3-gdal time
              valgrind g++-aarch64-linux-gnu openssl)

apt_install_missing setup "${APT_PACKAGES[@]}"

find_python313() {
    local candidate
    local pyenv_root
    pyenv_root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
    for candidate in "${PYTHON313:-}" "$(command -v python3.13 || true)" \
                     "$pyenv_root"/versions/3.13*/bin/python3.13; do
        if [ -n "$candidate" ] && [ -x "$candidate" ] \
           && "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then
            echo "$candidate"
            return 0
        fi
    done
    return 1
}

if [ ! -x "$VENV/bin/python" ]; then
    python313=$(find_python313) || {
        echo "setup: no Python 3.13 found; set PYTHON313 to its interpreter" >&2
        exit 1
    }
    echo "setup: creating $VENV with $python313"
    "$python313" -m venv "$VENV"
    "$VENV/bin/python" -m pip install -q --upgrade pip
fi
pip=("$VENV/bin/python" -m pip install -q --disable-pip-version-check)

# The build requirements come from pyproject.toml, so the pins live in one place.
mapfile -t build_requires < <("$VENV/bin/python" -c '
import tomllib
with open("pyproject.toml", "rb") as f:
    print("\n".join(tomllib.load(f)["build-system"]["requires"]))')
"${pip[@]}" "${build_requires[@]}" -r requirements-test.txt

# GDAL's Python bindings, built against the system's libgdal so that the tests
# read and write rasters through the same library vegidx links.
gdal_version=$(gdal-config --version)
if [ "$("$VENV/bin/python" -c 'from osgeo import gdal; print(gdal.__version__)' 2>/dev/null)" \
     != "$gdal_version" ]; then
    echo "setup: building GDAL $gdal_version Python bindings"
    "${pip[@]}" --no-build-isolation --no-cache-dir "gdal==$gdal_version"
fi
