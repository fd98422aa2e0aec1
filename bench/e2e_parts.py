"""Where the time of one local request goes, from the endpoint call down to the socket.

    python bench/e2e_parts.py [--rounds N] [--calls N]

Against a LocalSyncService on 127.0.0.1, each of these is timed as the
median of N rounds (each the mean of many calls, the parts taken in turn
in every round), the same item each time:

- the endpoint call, ``items.sync_item_get(client, 4)``: everything;
- the client's own call, ``client.get(path)``: the same without the
  endpoint layer and the model;
- ``SyncItemRead.model_validate(data)`` on the decoded answer: the model;
- the same request by ``http.client`` on a kept connection, the body read
  but not decoded: the service and the loopback, without httpx;
- the service's own work for it (routing, the item's JSON), without HTTP.

The endpoint layer itself is what ``./run bench`` counts (about 1,200
instructions, some 50 ns); the rest is the difference between these lines.
Performance (docs/performance.md) has the figures of a run.
"""

from __future__ import annotations

import argparse
import gc
import http.client
import statistics
import time
from collections.abc import Callable
from urllib.parse import urlsplit

from lumaro_sdk import LumaroHTTPClient, SyncItemRead, items
from lumaro_sdk.local_service import LocalSyncService, Query, route

ITEM = 4


def medians_us(calls: dict[str, Callable[[], object]], rounds: int, count: int) -> dict[str, float]:
    """The median time of each call, in rounds that take each call in turn (so a slow spell hits them alike)."""
    for call in calls.values():  # warm up: connections, caches
        for _ in range(max(count // 10, 5)):
            call()
    samples: dict[str, list[float]] = {name: [] for name in calls}
    for _ in range(rounds):
        for name, call in calls.items():
            started = time.perf_counter_ns()
            for _ in range(count):
                call()
            samples[name].append((time.perf_counter_ns() - started) / count / 1000)
    return {name: statistics.median(times) for name, times in samples.items()}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--calls", type=int, default=200)
    options = parser.parse_args()
    path = f"/api/v1/sync/items/{ITEM}"
    gc.disable()
    with LocalSyncService() as service, LumaroHTTPClient(service.base_url) as client:
        data = client.get(path)
        connection = http.client.HTTPConnection(urlsplit(service.base_url).netloc)

        def raw() -> bytes:
            connection.request("GET", path, headers={"Accept": "application/json"})
            return connection.getresponse().read()

        parts = {
            "items.sync_item_get(client, 4), all of it": lambda: items.sync_item_get(client, ITEM),
            "client.get(path): client, httpx, service": lambda: client.get(path),
            "http.client on a kept connection: service, loopback": raw,
            "the service's work without HTTP (route, JSON)": lambda: route(
                service.state, "GET", ["items", str(ITEM)], Query(""), None
            ),
            "SyncItemRead.model_validate(data)": lambda: SyncItemRead.model_validate(data),
        }
        figures = medians_us(parts, options.rounds, options.calls)
        connection.close()
    width = max(map(len, figures))
    for name, figure in figures.items():
        print(f"{name:{width}}  {figure:8.1f} us")


if __name__ == "__main__":
    main()
