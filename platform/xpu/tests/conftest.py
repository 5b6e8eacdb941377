"""Makes the modules of the build tree importable: $ZERBIN_BUILD_DIR, or build/ of this checkout."""
import os
import pathlib
import sys

_default_build = pathlib.Path(__file__).resolve().parents[3] / "build"
sys.path.insert(0, os.environ.get("ZERBIN_BUILD_DIR", str(_default_build)))
