"""Shared fakes for the endpoint tests: a recording client and model classes."""

from __future__ import annotations

import subprocess
import sys
import textwrap
from dataclasses import dataclass, field
from typing import Any

import endpoint_table


@dataclass
class Request:
    method: str
    args: tuple
    kwargs: dict

    @property
    def path(self) -> str:
        return self.args[0]


class RecordingClient:
    """Records every request; answers with a preset response or raises."""

    def __init__(self, response: Any = None, error: BaseException | None = None):
        self.response = response
        self.error = error
        self.requests: list[Request] = []

    def _request(self, method: str, args: tuple, kwargs: dict) -> Any:
        # Copy the dicts: the endpoint hands them over and does not use them again.
        self.requests.append(
            Request(method, args, {k: dict(v) if isinstance(v, dict) else v for k, v in kwargs.items()})
        )
        if self.error is not None:
            raise self.error
        return self.response

    def get(self, *args, **kwargs):
        return self._request("get", args, kwargs)

    def post(self, *args, **kwargs):
        return self._request("post", args, kwargs)

    def patch(self, *args, **kwargs):
        return self._request("patch", args, kwargs)

    def delete(self, *args, **kwargs):
        return self._request("delete", args, kwargs)

    @property
    def request(self) -> Request:
        assert len(self.requests) == 1, self.requests
        return self.requests[0]


@dataclass(frozen=True)
class Model:
    """What the recording model classes return."""

    model: str
    data: Any


def recording_model(name: str, fail_at: int | None = None, error: BaseException | None = None):
    """A model class whose model_validate records its arguments.

    With `fail_at`, the call of that number (1-based) raises `error`.
    """

    class RecordingModel:
        calls: list = []

        @classmethod
        def model_validate(cls, data, *extra, **keywords):
            assert not extra and not keywords
            cls.calls.append(data)
            if fail_at is not None and len(cls.calls) == fail_at:
                raise error or ValueError(f"invalid item {data!r}")
            return Model(name, data)

    RecordingModel.__name__ = RecordingModel.__qualname__ = name
    RecordingModel.calls = []
    return RecordingModel


@dataclass
class Fresh:
    returncode: int
    stdout: str
    stderr: str


def run_fresh(code: str, *, path: list[str] | None = None, env: dict | None = None) -> Fresh:
    """Runs `code` in a fresh interpreter (the one running the tests)."""
    prelude = ""
    if path:
        prelude = f"import lumaro_sdk.sync._client.resources as _resources\n_resources.__path__[:0] = {path!r}\n"
    result = subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", prelude + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
        env=env,
    )
    return Fresh(result.returncode, result.stdout, result.stderr)


def entry(exc: BaseException):
    """The last traceback entry of `exc`: (file name, line, code name)."""
    tb = exc.__traceback__
    last = None
    while tb is not None:
        last = tb
        tb = tb.tb_next
    assert last is not None
    code = last.tb_frame.f_code
    return code.co_filename, last.tb_lineno, code.co_name


def entries(exc: BaseException) -> list[tuple[str, int, str]]:
    out = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        out.append((code.co_filename, tb.tb_lineno, code.co_name))
        tb = tb.tb_next
    return out


@dataclass
class Namespace:
    """Rebinds module-level names for one test, restoring them afterwards."""

    module: Any
    saved: dict = field(default_factory=dict)

    def set(self, name: str, value: Any) -> None:
        if name not in self.saved:
            self.saved[name] = self.module.__dict__.get(name, _MISSING)
        setattr(self.module, name, value)

    def delete(self, name: str) -> None:
        if name not in self.saved:
            self.saved[name] = self.module.__dict__.get(name, _MISSING)
        self.module.__dict__.pop(name, None)

    def restore(self) -> None:
        for name, value in self.saved.items():
            if value is _MISSING:
                self.module.__dict__.pop(name, None)
            else:
                setattr(self.module, name, value)
        self.saved.clear()


_MISSING = object()


class Namespaces:
    """The namespaces of both modules, rebound for one test and restored afterwards."""

    def __init__(self):
        self.spaces: dict[str, Namespace] = {}

    def of(self, where) -> Namespace:
        """The namespace of a module, given by its full name or by an endpoint of it."""
        name = where if isinstance(where, str) else where.module
        if name not in self.spaces:
            self.spaces[name] = Namespace(endpoint_table.module(name))
        return self.spaces[name]

    def bind_models(self, make=None) -> None:
        """Binds `make(name)` (a recording model class by default) under every model name."""
        make = make or recording_model
        for module, name in sorted(endpoint_table.MODEL_NAMES):
            self.of(module).set(name, make(name))

    def restore(self) -> None:
        for namespace in self.spaces.values():
            namespace.restore()
