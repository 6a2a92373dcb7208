"""What an installed package tells about itself, and the checkout's unbuilt folder."""

import re
import subprocess
import sys
from pathlib import Path

import tolvaran

ROOT = Path(__file__).resolve().parents[2]


def test_build_identity_is_version_and_commit():
    assert re.fullmatch(re.escape(tolvaran.__version__) + r"\+(g[0-9a-f]{12}(\.dirty)?|unknown)", tolvaran.__build__)
    done = subprocess.run([sys.executable, "-m", "tolvaran", "--version"], capture_output=True, text=True)
    assert (done.returncode, done.stdout) == (0, f"tolvaran {tolvaran.__version__} (build {tolvaran.__build__})\n")


def test_unbuilt_checkout_says_so():
    # python -c puts the working folder first on the path: the checkout's python/ shadows any install.
    done = subprocess.run([sys.executable, "-c", "import tolvaran"], cwd=ROOT / "python", capture_output=True,
                          text=True)
    assert done.returncode == 1
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith(f"ImportError: tolvaran is imported from {ROOT / 'python' / 'tolvaran'}, which has no "
                           "built engine"), last
    assert "circular" not in last


def test_public_functions_are_typed():
    import importlib
    import inspect

    unhinted = []
    for name in ["tolvaran", "tolvaran.io", "tolvaran.references", "tolvaran.dask", "tolvaran.ome_zarr"]:
        module = importlib.import_module(name)
        for public in module.__all__:
            function = getattr(module, public)
            if not inspect.isfunction(function):
                continue
            unhinted += [f"{name}.{public}({p})" for p, parameter in inspect.signature(function).parameters.items()
                         if parameter.annotation is inspect.Parameter.empty]
    assert unhinted == []
    assert (Path(tolvaran.__file__).parent / "py.typed").is_file()
