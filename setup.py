"""Builds the module tolvaran._core with the project's own CMake build.

    python3 -m venv --system-site-packages .venv
    .venv/bin/pip install --no-build-isolation .

The CMake tree is build-python/cmake in the checkout, so a second install
rebuilds only what changed. CMAKE_ARGS adds options to its configure step
(for instance a compiler launcher).
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py

ROOT = Path(__file__).resolve().parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(\w+\s+VERSION\s+([0-9.]+)", text).group(1)


def build_identity(version):
    """version+g<commit>[.dirty], from git at build time; version+unknown outside git.

    TOLVARAN_BUILD_COMMIT names the commit where git cannot (a source archive).
    """
    commit = os.environ.get("TOLVARAN_BUILD_COMMIT", "")
    dirty = False
    if not commit:
        try:
            commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short=12", "HEAD"],
                                    capture_output=True, text=True, check=True).stdout.strip()
            dirty = bool(subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "--untracked-files=no"],
                                        capture_output=True, text=True, check=True).stdout.strip())
        except (OSError, subprocess.CalledProcessError):
            commit = ""
    if not re.fullmatch(r"[0-9a-f]{4,40}", commit):
        return f"{version}+unknown"
    return f"{version}+g{commit}" + (".dirty" if dirty else "")


class BuildPy(build_py):
    """Records the build identity in the built package (tolvaran/_build.py)."""

    def run(self):
        # setuptools copies into its build folder but never removes: a module
        # that became a package (io.py -> io/) would come back from there.
        built = Path(self.build_lib) / "tolvaran"
        for stale in sorted(built.rglob("*.py")) if built.is_dir() else []:
            if stale.name != "_build.py" and not (ROOT / "python" / "tolvaran" / stale.relative_to(built)).exists():
                stale.unlink()
        super().run()
        target = Path(self.build_lib) / "tolvaran" / "_build.py"
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(f'"""Written by setup.py when the package was built."""\n\n'
                          f'BUILD = {build_identity(project_version())!r}\n')


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = Path(os.environ.get("TOLVARAN_CMAKE_BUILD", ROOT / "build-python" / "cmake"))
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DUNMIX_PYTHON=ON",
            "-DBUILD_TESTING=OFF",
            "-DUNMIX_BUILD_HOST=OFF",
            "-DCMAKE_POSITION_INDEPENDENT_CODE=ON",
            f"-DPython_EXECUTABLE={sys.executable}",
        ]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        configure += shlex.split(os.environ.get("CMAKE_ARGS", ""))
        if (build / "CMakeCache.txt").exists():
            configure = [arg for arg in configure if arg not in ("-G", "Ninja")]
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "tolvaran_python"], check=True)
        built = sorted((build / "python" / "tolvaran").glob("_core*.so"))
        if len(built) != 1:
            raise RuntimeError(f"expected one _core module in {build / 'python' / 'tolvaran'}, found {built}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


(ROOT / "build-python").mkdir(exist_ok=True)
setup(
    version=project_version(),
    # pip show reads Home-page, which pyproject.toml's [project] cannot set.
    url="https://tolvaran.example.org/",
    ext_modules=[Extension("tolvaran._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild, "build_py": BuildPy},
    # setuptools' own build folder must not be the CMake tree build/.
    options={"build": {"build_base": "build-python/setuptools"}, "egg_info": {"egg_base": "build-python"}},
)
