"""The documentation site: Markdown pages (MyST), the furo theme, the API
read from the shipped stubs."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent / "_ext"))

project = "taktomat_pa"
author = "taktomat_pa maintainers"
extensions = ["myst_parser", "stub_api"]
source_suffix = {".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build"]
html_theme = "furo"
html_title = "taktomat_pa"
myst_heading_anchors = 3
# The engine ships no docstrings of its own: the API page is made from this.
stub_api_file = str(Path(__file__).parent.parent / "module" / "taktomat_pa.pyi")
