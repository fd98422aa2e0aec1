"""What this site adds to Sphinx: a reference without gaps, and tables that read on any screen.

- Bases: a class of the reference names its public bases; a private one
  (``_ServiceModel``) is replaced by the bases it has itself, so a model
  shows ``Bases: pydantic.BaseModel`` and not a class no page documents.
- Completeness: every entry of the reference (a class, function, method,
  property, attribute, enumeration member, constant) must have a
  description, and a class whose members are listed must list every public
  member it has, the inherited ones included. What is missing is a warning,
  and scripts/docs makes every warning an error.
- Tables: a table of text (no column of figures) gets the class
  ``rows-as-blocks``, and each of its body cells the name of its column, as
  a label that only a narrow screen shows: there the stylesheet
  (``_static/tables.css``) sets each row as a block of labelled lines
  instead of columns that no phone has room for. A table of figures
  scrolls by itself instead.
- Code in the text, and the names of the general index, may break after a
  ``/`` or a ``.`` that is followed by a name (``/api/v1/sync/items``,
  ``lumaro_sdk._client.client``), never inside a name: the HTML gets a
  ``<wbr>`` there.
"""

from __future__ import annotations

import re
from collections.abc import Iterator
from typing import Any

from docutils import nodes
from markupsafe import Markup, escape
from sphinx import addnodes
from sphinx.application import Sphinx
from sphinx.transforms.post_transforms import SphinxPostTransform
from sphinx.util import logging
from sphinx.writers.html5 import HTML5Translator

logger = logging.getLogger(__name__)

# ---------------------------------------------------------------------------
# Bases


def _public_bases(objects: dict[str, Any], module: str, bases: list[str]) -> list[str]:
    shown: list[str] = []
    for base in bases:
        # A base of the same module is named as the source names it.
        full = base if base in objects else f"{module}.{base}"
        if base.rsplit(".", 1)[-1].startswith("_") and full in objects:
            shown += _public_bases(objects, module, objects[full].bases)
        elif base not in shown:
            shown.append(base)
    return shown


def show_public_bases(app: Sphinx, env: Any, docnames: list[str]) -> None:
    objects = getattr(env, "autoapi_all_objects", {})
    for name, obj in objects.items():
        if obj.type in ("class", "exception"):
            obj.bases = _public_bases(objects, name.rsplit(".", 1)[0], obj.bases)


def _pydantic_own(name: str) -> bool:
    """A name of pydantic's own (``model_config``): pydantic documents those."""
    return name.startswith("model_")


def skip_pydantic_own(app: Sphinx, what: str, name: str, obj: Any, skip: bool, options: Any) -> bool | None:
    return True if _pydantic_own(name) else None


# ---------------------------------------------------------------------------
# Completeness

_DESCRIBED = (nodes.paragraph, nodes.bullet_list, nodes.enumerated_list, nodes.definition_list, nodes.literal_block)


def _entries(doctree: nodes.Node) -> Iterator[addnodes.desc]:
    for desc in doctree.findall(addnodes.desc):
        if desc.get("domain") == "py":
            yield desc


def _full_name(desc: addnodes.desc) -> str:
    signature = next(iter(desc.findall(addnodes.desc_signature)), None)
    if signature is None:
        return "?"
    return ".".join(part for part in (signature.get("module"), signature.get("fullname")) if part)


def check_the_reference(app: Sphinx, doctree: nodes.document, docname: str) -> None:
    objects = getattr(app.env, "autoapi_all_objects", {})
    for desc in _entries(doctree):
        name = _full_name(desc)
        content = next(child for child in desc.children if isinstance(child, addnodes.desc_content))
        own = [child for child in content.children if not isinstance(child, addnodes.desc)]
        if not any(isinstance(child, _DESCRIBED) for child in own):
            logger.warning("the reference has no description of %s", name, location=desc)
        obj = objects.get(name)
        listed = [child for child in content.children if isinstance(child, addnodes.desc)]
        if obj is None or obj.type not in ("class", "exception"):
            continue
        shown = {_full_name(child).rsplit(".", 1)[-1] for child in listed}
        # Its members and those it inherits from the project's classes (not str's methods of a str enumeration).
        public = [
            child.name
            for child in obj.children
            if not child.name.startswith("_")
            and not _pydantic_own(child.name)
            and (not child.inherited or child.obj["inherited_from"]["full_name"] in objects)
        ]
        for member in public:
            if member not in shown:
                logger.warning("the reference of %s leaves out its member %s", name, member, location=desc)


# ---------------------------------------------------------------------------
# Tables


def _text(node: nodes.Node) -> str:
    return " ".join(node.astext().split())


class LabelledRows(SphinxPostTransform):
    """Marks the tables of text and labels each body cell with its column's name."""

    default_priority = 400
    formats = ("html",)

    def run(self, **kwargs: Any) -> None:
        for table in self.document.findall(nodes.table):
            group = next(iter(table.findall(nodes.tgroup)), None)
            head = next(iter(table.findall(nodes.thead)), None)
            body = next(iter(table.findall(nodes.tbody)), None)
            if group is None or head is None or body is None:
                continue
            header = [_text(entry) for entry in next(iter(head.findall(nodes.row))).children]
            cells = [entry for row in body.children for entry in row.children]
            figures = any("text-right" in entry.get("classes", []) for entry in cells)
            if figures or len(header) < 3:
                continue
            table["classes"].append("rows-as-blocks")
            for row in body.children:
                for label, entry in zip(header, row.children, strict=False):
                    # An empty cell has nothing to label: it shows nothing on a narrow screen.
                    if label and _text(entry):
                        entry.insert(0, nodes.inline("", label, classes=["cell-label"]))


# ---------------------------------------------------------------------------
# Break opportunities in code

# After a "/" or a "." that a name follows: a path's segments, a dotted name's parts.
_BREAK_AFTER = re.compile(r"(?<=[/.])(?=[A-Za-z_{])")


class HTMLTranslator(HTML5Translator):
    def visit_Text(self, node: nodes.Text) -> None:
        if not self.protect_literal_text:
            return super().visit_Text(node)
        for token in self.words_and_spaces.findall(self.encode(node.astext())):
            if token.strip():
                pieces = _BREAK_AFTER.split(token)
                self.body.append("<wbr>".join(f'<span class="pre">{piece}</span>' for piece in pieces))
            elif token in {" ", "\n"}:
                self.body.append(token)
            else:
                self.body.append("&#160;" * (len(token) - 1) + " ")
        return None


def breakable(text: str) -> Markup:
    """``text`` as HTML, with a ``<wbr>`` where code may break."""
    return Markup("<wbr>".join(str(escape(piece)) for piece in _BREAK_AFTER.split(text)))


def breakable_index(app: Sphinx, pagename: str, templatename: str, context: dict[str, Any], doctree: Any) -> None:
    """The general index's names may break at the same places: its template leaves Markup as it is."""
    if pagename != "genindex" or "genindexentries" not in context:
        return
    context["genindexentries"] = [
        (key, [(breakable(name), (links, [(breakable(sub), sublinks) for sub, sublinks in subitems], index_key))
               for name, (links, subitems, index_key) in entries])
        for key, entries in context["genindexentries"]
    ]  # fmt: skip


def setup(app: Sphinx) -> dict[str, Any]:
    app.connect("env-before-read-docs", show_public_bases)
    app.connect("autodoc-skip-member", skip_pydantic_own)
    app.connect("doctree-resolved", check_the_reference)
    app.add_post_transform(LabelledRows)
    app.set_translator("html", HTMLTranslator, override=True)
    app.connect("html-page-context", breakable_index)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
