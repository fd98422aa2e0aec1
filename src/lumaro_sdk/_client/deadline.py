"""A deadline for a whole request, held by the sockets of httpx's connections.

httpx bounds each connect, read and write on its own: a service that sends
a byte now and then, in the status line or in the body, holds a call for as
long as it likes. Here the network backend of each connection pool that
httpx made is wrapped, so that every connect, read and write also ends by
the deadline of the call that the calling thread is making.
"""

from __future__ import annotations

import threading
import time
from typing import Any

import httpx


class Deadline(threading.local):
    """The moment (``time.monotonic``) by which the calling thread's request must end; None for no bound."""

    at: float | None = None

    def left(self, timeout: float | None, expired: type[Exception]) -> float | None:
        """``timeout`` cut to the time that is left; raises ``expired`` when none is."""
        if self.at is None:
            return timeout
        left = self.at - time.monotonic()
        if left <= 0:
            raise expired("timed out")
        return left if timeout is None else min(timeout, left)


class _Stream:
    """A connection's network stream, each of its operations ended by the deadline."""

    def __init__(self, stream: Any, deadline: Deadline) -> None:
        import httpcore

        self._stream = stream
        self._deadline = deadline
        self._errors = httpcore

    def read(self, max_bytes: int, timeout: float | None = None) -> bytes:
        data: bytes = self._stream.read(max_bytes, self._deadline.left(timeout, self._errors.ReadTimeout))
        return data

    def write(self, buffer: bytes, timeout: float | None = None) -> None:
        try:
            self._stream.write(buffer, self._deadline.left(timeout, self._errors.WriteTimeout))
        except BaseException:
            # The request's head, its authorization with it: not for the reports that show this frame's locals.
            del buffer
            raise

    def start_tls(self, ssl_context: Any, server_hostname: str | None = None, timeout: float | None = None) -> _Stream:
        timeout = self._deadline.left(timeout, self._errors.ConnectTimeout)
        return _Stream(self._stream.start_tls(ssl_context, server_hostname, timeout), self._deadline)

    def close(self) -> None:
        self._stream.close()

    def get_extra_info(self, info: str) -> Any:
        return self._stream.get_extra_info(info)


class _Backend:
    """A network backend whose connections end each operation by the deadline."""

    def __init__(self, backend: Any, deadline: Deadline) -> None:
        import httpcore

        self._backend = backend
        self._deadline = deadline
        self._expired = httpcore.ConnectTimeout

    def connect_tcp(self, host: str, port: int, timeout: float | None = None, **options: Any) -> _Stream:
        timeout = self._deadline.left(timeout, self._expired)
        return _Stream(self._backend.connect_tcp(host, port, timeout, **options), self._deadline)

    def connect_unix_socket(self, path: str, timeout: float | None = None, **options: Any) -> _Stream:
        timeout = self._deadline.left(timeout, self._expired)
        return _Stream(self._backend.connect_unix_socket(path, timeout, **options), self._deadline)

    def sleep(self, seconds: float) -> None:
        self._backend.sleep(seconds)


def hold_to_deadline(client: httpx.Client, deadline: Deadline, *, default_transport: bool) -> None:
    """Hold the connections of the transports httpx made for ``client`` to ``deadline``.

    Those are its default transport (unless the caller gave one of their own,
    which is left as it is) and the proxies it took from the environment.
    Neither httpx nor httpcore names a transport's pool or a pool's backend
    publicly; a transport without them is left with httpx's own limits.
    """
    transports = [*client._mounts.values(), *([client._transport] if default_transport else [])]
    for transport in transports:
        pool = getattr(transport, "_pool", None)
        backend = getattr(pool, "_network_backend", None)
        if backend is not None:
            pool._network_backend = _Backend(backend, deadline)  # type: ignore[union-attr]
