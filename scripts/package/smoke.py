"""Smoke test of an installed package: run it with the environment's
interpreter, from outside the source tree.

    python smoke.py strict|lenient

Imports both modules from the environment, checks the installed files, makes
requests of each module against the local stand-in service, checks a
traceback entry, and checks whether a subclass of str is accepted, as the
build named by the argument (strict or lenient typing) must decide.
"""

import importlib.metadata
import sys
import traceback
from pathlib import Path

import lumaro_sdk
from lumaro_sdk._client.client import LumaroHTTPClient
from lumaro_sdk.local_service import LocalSyncService
from lumaro_sdk.sync._client.resources import connectors, items
from lumaro_sdk.sync._client.schemas import ConnectorRead, SyncItemReadSummary

build = sys.argv[1]
assert build in ("strict", "lenient"), f"usage: {sys.argv[0]} strict|lenient"

package = Path(lumaro_sdk.__file__).parent
assert Path(sys.prefix) in package.parents, f"imported from {package}, not from the environment"
assert importlib.metadata.version("lumaro-sdk") == lumaro_sdk.__version__
for name in ("py.typed", "sync/_client/resources/items.pyi", "sync/_client/resources/connectors.pyi"):
    assert (package / name).is_file(), f"{name} is not installed"


class Text(str):
    pass


service = LocalSyncService(token="smoke-token").start()
try:
    with LumaroHTTPClient(service.base_url, "smoke-token") as client:
        listed = items.sync_item_list(client, 1, limit=3)
        assert listed and all(type(m) is SyncItemReadSummary for m in listed), listed
        found = connectors.connector_list(client)
        assert found and all(type(m) is ConnectorRead for m in found), found
        try:
            items.sync_item_get(client, "7")
        except TypeError as exc:
            last = traceback.extract_tb(exc.__traceback__)[-1]
            assert last.name == "lumaro_sdk.sync._client.resources.items.sync_item_get", last
            assert (last.filename, last.lineno) == ("src/lumaro_sdk/sync/_client/resources/items", 51), last
        else:
            raise AssertionError("a str item_id was accepted")
        try:
            items.sync_item_report_error(client, listed[0].id, Text("subclass of str"))
            accepted = True
        except TypeError as exc:
            accepted = False
            assert "strict annotation typing" in str(exc), exc
        assert accepted == (build == "lenient"), f"{build} build, subclass accepted: {accepted}"
finally:
    service.stop()
print(
    f"   {build} lumaro-sdk {lumaro_sdk.__version__} from {package}: {len(listed)} items, "
    f"{len(found)} connectors, str subclass {'accepted' if accepted else 'rejected'}"
)
