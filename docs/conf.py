"""Sphinx configuration of the manual (Debian's python3-sphinx, numpydoc, myst-parser).

Built by scripts/docs/build_docs.sh with the installed package on the path, so that
the API reference documents what users import.
"""

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

project = "Tolvaran"
author = "The Tolvaran developers"
copyright = "2027, the Tolvaran developers"
release = re.search(r"project\(Tolvaran VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)
version = release

extensions = ["myst_parser", "sphinx.ext.autodoc", "numpydoc", "sphinx.ext.intersphinx"]
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
root_doc = "index"
exclude_patterns = ["_build"]
myst_heading_anchors = 3
# Links from the manual into the source tree (scripts, tests) are plain links to files.
myst_url_schemes = ["http", "https", "mailto"]

autodoc_member_order = "bysource"
autodoc_typehints = "none"
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
# Every public function documents its parameters, what it returns, what it raises and an example.
numpydoc_validation_checks = {"PR01", "PR02", "RT01", "EX01", "GL08"}
# Classes and their methods are data records and errors: described in prose.
numpydoc_validation_exclude = {
    r"\.(Stack|ResultFile|Reference|Picture|Plan|BlockSolver|UnmixResult|StackError|ReferenceError|ReferenceSpectrumError|LayoutError)(\.|$)",
    r"\.(METHODS|NO_METHOD)$",
}
intersphinx_mapping = {}

html_theme = "alabaster"
html_title = f"Tolvaran {release}"
html_static_path = []
