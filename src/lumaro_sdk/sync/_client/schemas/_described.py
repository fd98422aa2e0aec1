"""The descriptions of a class's fields or members, for ``help()``.

Each field of a model and each member of an enumeration is described by the
string right below it in the source (an attribute docstring), which is what
the documentation's reference shows. ``help()`` does not show it, so
``described`` adds them to the class's docstring, as a list under a
heading. (pydantic's ``use_attribute_docstrings`` is not used for it: it
looks for the source through ``inspect``, which reads every loaded module,
and it needs pydantic 2.7.)
"""

from __future__ import annotations

import ast
import functools
import inspect
import itertools
import sys
import textwrap


@functools.cache
def _classes(path: str) -> dict[str, ast.ClassDef]:
    """The top-level classes of the source file at ``path``, by name."""
    try:
        with open(path, encoding="utf-8") as file:
            tree = ast.parse(file.read())
    except (OSError, SyntaxError, ValueError):  # no source at hand (a frozen or stripped install)
        return {}
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def attribute_docstrings(cls: type) -> dict[str, str]:
    """The attribute docstrings of the class body of ``cls``, by name, in source order."""
    # The module's own file, read directly: inspect.getsource would look at every module loaded.
    path = getattr(sys.modules.get(cls.__module__), "__file__", None)
    node = _classes(path).get(cls.__qualname__) if path else None
    if node is None:
        return {}
    body = node.body
    found = {}
    for statement, following in itertools.pairwise(body):
        if isinstance(statement, ast.AnnAssign) and isinstance(statement.target, ast.Name):
            name = statement.target.id
        elif isinstance(statement, ast.Assign) and len(statement.targets) == 1:
            target = statement.targets[0]
            name = target.id if isinstance(target, ast.Name) else ""
        else:
            continue
        if name and isinstance(following, ast.Expr) and isinstance(following.value, ast.Constant):
            if isinstance(following.value.value, str):
                found[name] = inspect.cleandoc(following.value.value)
    return found


def described(cls: type, heading: str, entries: dict[str, str]) -> None:
    """Append ``entries`` (a title line each, with its description) to the docstring of ``cls``."""
    descriptions: dict[str, str] = {}
    for base in reversed(cls.__mro__):
        if base.__module__.startswith("lumaro_sdk."):
            descriptions |= attribute_docstrings(base)
    lines = [inspect.cleandoc(cls.__doc__ or ""), "", f"{heading}:"]
    for name, title in entries.items():
        lines.append(f"    {title}")
        text = " ".join(descriptions.get(name, "").split())
        lines += textwrap.wrap(text, 72, initial_indent=" " * 8, subsequent_indent=" " * 8)
    cls.__doc__ = "\n".join(lines)
