"""Sphinx configuration of the lumaro-sdk documentation.

Build it with scripts/docs (warnings are errors, and so are references that
do not resolve). The pages are Markdown (MyST); the API reference is made by
sphinx-autoapi from the sources without importing them: the endpoint modules
from their stubs (items.pyi, connectors.pyi), the rest from the Python files.
"""

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# The site's own extension: a reference without gaps, tables that read on any screen.
sys.path.insert(0, str(ROOT / "docs/_ext"))

project = "lumaro-sdk"
author = "The lumaro-sdk developers"
copyright = "2026, The lumaro-sdk developers"
release = re.search(r'__version__ = "([^"]+)"', (ROOT / "src/lumaro_sdk/__init__.py").read_text())[1]
version = release

extensions = ["myst_parser", "autoapi.extension", "lumaro_docs"]
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
exclude_patterns = ["_build", "_ext"]
root_doc = "index"

# Headings up to ### get anchors that links can name: [text](errors.md#the-token).
myst_heading_anchors = 3

autoapi_dirs = [str(ROOT / "src/lumaro_sdk")]
autoapi_file_patterns = ["*.pyi", "*.py"]
# The pages place each reference themselves, with autoapi's autodoc-like directives.
autoapi_generate_api_docs = False
autoapi_add_toctree_entry = False
autoapi_member_order = "bysource"
# The pages place the reference with autoapi's directives, which are autodoc's
# documenters: they take the order from autodoc's setting, not from autoapi's
# (that one orders the pages autoapi generates itself).
autodoc_member_order = "bysource"
autoapi_python_class_content = "class"
python_use_unqualified_type_names = True
# A longer signature lists its parameters one a line: it reads on a phone, and a
# parameter is found at a glance on a wide screen too.
python_maximum_signature_line_length = 60

# Every reference must resolve; what lives outside this project (the standard
# library, httpx, pydantic) is not documented here and is let through.
nitpicky = True
nitpick_ignore_regex = [
    (r"py:(class|obj|data)", r"(httpx|pydantic|pydantic_core|collections\.abc|typing|datetime|enum|re)\..*"),
    (r"py:(class|obj|data)", r"(int|str|bool|float|bytes|dict|list|tuple|object|type|None|Any|Final|Literal)"),
    (r"py:(class|obj|data)", r"(Exception|BaseException|ValueError|TypeError|OSError|threading\.Thread)"),
]

html_theme = "furo"
html_static_path = ["_static"]
html_css_files = ["tables.css"]
html_title = f"lumaro-sdk {release}"
html_copy_source = False
html_show_sourcelink = False


def _skip_imported(app, what, name, obj, skip, options):
    """A module's reference (`:members:` without a list) shows what the module defines,
    not the names it imports."""
    return True if what == "apimodule" and getattr(obj, "imported", False) else None


def setup(app):
    app.connect("autodoc-skip-member", _skip_imported)
