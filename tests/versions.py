"""What the supported CPython versions show differently, in one place.

The modules behave the same on 3.11, 3.12 and 3.13: the same texts, lines,
traceback entries and attributes.  What differs is the interpreter's own
machinery around them.  A test that meets such a difference uses a fact or
helper from here instead of looking at sys.version_info itself.
"""

from __future__ import annotations

import importlib
import inspect
import os
import sys
import textwrap

VERSION = sys.version_info[:2]
SUPPORTED = [(3, 11), (3, 12), (3, 13), (3, 14), (3, 15)]

# ---------------------------------------------------------------------------
# Printing and documentation

# Printed tracebacks: 3.13 underlines the failing call of a caller's line
# with "~" and "^" where 3.11 and 3.12 use "^" alone or, for a call that is
# the whole line, nothing.  The entry lines ('  File "...", line N, in NAME')
# and the exception line are the same on every version.
TRACEBACK_UNDERLINES_WHOLE_LINE_CALLS = VERSION >= (3, 13)


def traceback_entry_lines(text: str) -> list[str]:
    """The entry lines of a printed traceback, without source and underlines."""
    return [line for line in text.splitlines() if line.startswith('  File "')]


# help(): from 3.13 pydoc puts each parameter on a line of its own when a
# signature is longer than 80 columns less the name; before, one line.
def help_signature(function) -> str:
    """The signature line(s) that help() shows for `function`."""
    signature = inspect.signature(function)
    if VERSION >= (3, 14):
        # Annotation texts without their quotes, as for a Python function.
        width = 80 - len(function.__name__)
        return function.__name__ + signature.format(max_width=width, quote_annotation_strings=False)
    if VERSION >= (3, 13):
        return function.__name__ + signature.format(max_width=80 - len(function.__name__))
    return function.__name__ + str(signature)


# help(): before 3.13 the blank line of an indented docstring keeps the
# indentation ("    "); from 3.13 it is empty.
HELP_BLANK_DOCSTRING_LINE = "" if VERSION >= (3, 13) else "    "

# ---------------------------------------------------------------------------
# Code objects and the frames of traceback entries

# co_code of an endpoint function's __code__ (and of the entries' code) is
# the interpreter's own "no instructions" code: its bytes differ by version.
# The frame of a traceback entry stands at the start of that code: its
# f_lasti (and the entry's tb_lasti) is 0 before 3.13 and 2 from 3.13; its
# f_lineno, like the entry's tb_lineno, is the entry's line on every version.
ENTRY_FRAME_LASTI = 2 if VERSION >= (3, 13) else 0

# ---------------------------------------------------------------------------
# The module-global lookup cache

# How the frame notices a changed module namespace: the dictionary's version
# tag on 3.11, a dict watcher from 3.12 (the tag is deprecated there).  An
# interpreter has only a few dict watchers (8 on 3.12, 6 on 3.13, where it
# keeps 2 for itself); with none left the lookups go uncached.
NAMESPACE_WATCHED_BY_DICT_WATCHER = VERSION >= (3, 12)


def use_up_dict_watchers() -> int:
    """Takes every dict watcher the interpreter has left; gives their number."""
    import _testcapi

    taken = 0
    while True:
        try:
            _testcapi.add_dict_watcher(0)
        except RuntimeError:  # "no more dict watcher IDs available"
            return taken
        taken += 1


# ---------------------------------------------------------------------------
# Second interpreters

# 3.12 and 3.13 can make interpreters with a lock of their own.  Those refuse
# a module that does not declare support for them in the import system,
# before any of its code runs, with this text; an interpreter that shares the
# main interpreter's lock (the only kind on 3.11) runs the module's create
# slot, which refuses it with the module's own ImportError.
OWN_LOCK_INTERPRETERS = VERSION >= (3, 12)


def own_lock_refusal(full_name: str) -> str:
    return f"module {full_name} does not support loading in subinterpreters"


def import_in_second_interpreter(module: str, *, own_lock: bool = False) -> str:
    """Imports `module` in a new interpreter of this process.

    Gives "imported", or "<exception type name>: <message>" of the failure.
    The new interpreter shares the main interpreter's lock unless `own_lock`
    (3.12 and later only).
    """
    read, write = os.pipe()
    code = textwrap.dedent(
        f"""
        import os, sys
        sys.path[:] = {sys.path!r}
        try:
            import {module}
            outcome = "imported"
        except BaseException as error:
            outcome = f"{{type(error).__name__}}: {{error}}"
        os.write({write}, outcome.encode())
        """
    )
    try:
        if own_lock:
            if not OWN_LOCK_INTERPRETERS:
                raise RuntimeError("no interpreters with a lock of their own before 3.12")
            # The interpreters module is private on these versions and was renamed in 3.13.
            name = "_interpreters" if VERSION >= (3, 13) else "_xxsubinterpreters"
            interpreters = importlib.import_module(name)
            interpreter = interpreters.create()  # isolated: a lock of its own
            try:
                interpreters.run_string(interpreter, code)
            finally:
                interpreters.destroy(interpreter)
        else:
            import _testcapi

            _testcapi.run_in_subinterp(code)
        os.close(write)
        write = -1
        chunks = []
        while chunk := os.read(read, 4096):
            chunks.append(chunk)
        return b"".join(chunks).decode()
    finally:
        os.close(read)
        if write >= 0:
            os.close(write)
