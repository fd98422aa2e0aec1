"""The plain-Python twin of each resource module, for the tests of the tools.

Each module enters its source view in linecache under its source path: the
module as Python would have it, its imports, API_VERSION, and every
endpoint's def statement and body at the lines its table gives, the
docstring followed by the function's argument tests, which the module's
loader runs as the compiled function does.  Compiled under that path and run in a
module of its own with the module's loader, the view is the twin: plain
functions with the endpoint's name, signature, defaults, annotations and
source lines, converting and testing their arguments and making the same
requests.  The tests of the tools run each check on an endpoint function and
on its twin, with the same assertion.
"""

from __future__ import annotations

import linecache
import sys
import types
from dataclasses import dataclass
from typing import Any

import endpoint_table as table
from fakes import Namespace, recording_model

IMPLEMENTATIONS = ["endpoint", "twin"]


def source_view(module_name: str) -> str:
    """The module's source view as linecache gives it (the module loaded)."""
    table.module(module_name)
    return "".join(linecache.getlines(table.SOURCE[module_name]))


def make_twin(module_name: str) -> types.ModuleType:
    """A new module of the source view compiled under the source path."""
    twin = types.ModuleType(module_name.rsplit(".", 1)[1] + "_twin")
    code = compile(source_view(module_name), table.SOURCE[module_name], "exec")
    # The module has its loader once the view has been read.
    twin.__loader__ = table.module(module_name).__loader__
    exec(code, twin.__dict__)
    return twin


@dataclass
class Subject:
    """One implementation of the endpoint functions: the endpoints or their twins."""

    kind: str  # "endpoint" or "twin"
    modules: dict  # module name -> the module holding the functions
    namespaces: dict  # module name -> a Namespace restoring what a test binds

    def function(self, endpoint: table.Endpoint | str) -> Any:
        endpoint = table.BY_NAME[endpoint] if isinstance(endpoint, str) else endpoint
        return getattr(self.modules[endpoint.module], endpoint.name)

    def namespace(self, endpoint: table.Endpoint | str) -> Namespace:
        endpoint = table.BY_NAME[endpoint] if isinstance(endpoint, str) else endpoint
        return self.namespaces[endpoint.module]

    def bind_models(self) -> None:
        """Binds a recording model class under every model name (fakes.recording_model)."""
        for module, name in sorted(table.MODEL_NAMES):
            self.namespaces[module].set(name, recording_model(name))

    def restore(self) -> None:
        for namespace in self.namespaces.values():
            namespace.restore()


def subject(kind: str) -> Subject:
    if kind == "endpoint":
        modules = {name: table.module(name) for name in table.SOURCE}
    else:
        modules = {name: make_twin(name) for name in table.SOURCE}
    return Subject(kind, modules, {name: Namespace(module) for name, module in modules.items()})


def own_entry(exc: BaseException, endpoint: table.Endpoint):
    """The traceback entry of the function (the endpoint's entry, or the twin's frame)."""
    tb = exc.__traceback__
    found = []
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == endpoint.source and code.co_name.rsplit(".", 1)[-1] == endpoint.name:
            found.append(tb)
        tb = tb.tb_next
    assert len(found) == 1, found
    return found[0]


def frame_names(frame) -> str:
    """The function a frame stands for: the twin's code name, or the endpoint's last part."""
    return frame.f_code.co_name.rsplit(".", 1)[-1]


def python_is(version: tuple) -> bool:
    return sys.version_info[:2] == version
