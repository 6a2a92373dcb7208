"""The release's version is the same everywhere a user or a citation reads it."""

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def test_version_agrees_in_cmake_changelog_and_citation():
    cmake = re.search(r"project\(Tolvaran VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)
    released = re.findall(r"^## (\d[0-9.]*)\s*$", (ROOT / "CHANGELOG.md").read_text(), re.M)
    citation = re.search(r'^version: "([^"]+)"', (ROOT / "CITATION.cff").read_text(), re.M).group(1)
    assert released, "CHANGELOG.md has no released version"
    assert (cmake, citation) == (released[0], released[0])
