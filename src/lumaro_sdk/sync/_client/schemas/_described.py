"""The descriptions of a class's fields or members, for ``help()``.

Each field of a model and each member of an enumeration is described by the
string right below it in the source (an attribute docstring), which is what
the documentation's reference shows and, for a model, what pydantic keeps as
the field's ``description``. ``help()`` shows neither, so ``described``
adds them to the class's docstring, as a list under a heading.
"""

from __future__ import annotations

import ast
import inspect
import itertools
import textwrap


def attribute_docstrings(cls: type) -> dict[str, str]:
    """The attribute docstrings of the class body of ``cls``, by name, in source order."""
    try:
        source = textwrap.dedent(inspect.getsource(cls))
    except (OSError, TypeError):  # no source at hand (a frozen or stripped install)
        return {}
    body = ast.parse(source).body[0].body  # type: ignore[attr-defined]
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
