"""Fixtures and helpers for the tests of the stand-in layer, the local service and the tour."""

from __future__ import annotations

import atexit
import os
import socket
from collections.abc import Iterator
from pathlib import Path

import pytest

import lumaro_sdk
from lumaro_sdk.local_service import LocalSyncService

TOKEN = "tok-7f3a9c1e-SECRET"


@pytest.fixture
def service() -> Iterator[LocalSyncService]:
    """A fresh local service (seed data, no token) on an ephemeral 127.0.0.1 port."""
    with LocalSyncService() as running:
        yield running


@pytest.fixture
def token_service() -> Iterator[LocalSyncService]:
    """A fresh local service that requires the bearer token TOKEN."""
    with LocalSyncService(token=TOKEN) as running:
        yield running


_HELD: list[socket.socket] = []
# closed when the process ends, before the interpreter would warn of them as unclosed
atexit.register(lambda: [sock.close() for sock in _HELD])


def held_socket(*, listening: bool = False) -> socket.socket:
    """A socket bound to a free 127.0.0.1 port, kept open until this process ends."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    if listening:
        sock.listen()
    _HELD.append(sock)
    return sock


def closed_port() -> int:
    """A 127.0.0.1 port that refuses connections for as long as this process runs.

    The port stays bound, without listening, so that no other program (a test
    run side by side, say) can take it in the meantime: connecting to it is
    refused every time.
    """
    return held_socket().getsockname()[1]


def package_env() -> dict[str, str]:
    """Environment for a child interpreter that imports the same lumaro_sdk as this one."""
    root = str(Path(lumaro_sdk.__file__).resolve().parent.parent)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [root, env.get("PYTHONPATH")]))
    env.pop("LUMARO_TOKEN", None)
    return env
