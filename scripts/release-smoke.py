"""Smoke run of an installed release wheel, from outside any source tree.

    python release-smoke.py MACHINE PLATFORM_TAG

MACHINE is the machine the run must be on (x86_64, aarch64: an emulated run
says so), PLATFORM_TAG the manylinux tag the installed wheel must carry. It
imports the package from the environment, checks the installed files and
the wheel's tags, then makes one request through each module against the
local stand-in service and checks a traceback entry of the module.
"""

import importlib.metadata
import platform
import sys
import traceback
from pathlib import Path

import lumaro_sdk
from lumaro_sdk._client.client import LumaroHTTPClient
from lumaro_sdk.local_service import LocalSyncService
from lumaro_sdk.sync._client.resources import connectors, items
from lumaro_sdk.sync._client.schemas import ConnectorRead, SyncItemReadSummary

machine, platform_tag = sys.argv[1:3]
assert platform.machine() == machine, f"running on {platform.machine()}, not {machine}"

package = Path(lumaro_sdk.__file__).parent
assert Path(sys.prefix) in package.parents, f"imported from {package}, not from the environment"
distribution = importlib.metadata.distribution("lumaro-sdk")
assert distribution.version == lumaro_sdk.__version__, (distribution.version, lumaro_sdk.__version__)
for name in ("py.typed", "sync/_client/resources/items.pyi", "sync/_client/resources/connectors.pyi"):
    assert (package / name).is_file(), f"{name} is not installed"
for module in (items, connectors):
    assert Path(module.__file__).parent == package / "sync/_client/resources", module.__file__
    assert module.__file__.endswith(f"-{machine}-linux-gnu.so"), module.__file__

# The wheel that was installed: one tag per line of its WHEEL file, each for
# this interpreter and the manylinux platform.
interpreter = f"cp{sys.version_info.major}{sys.version_info.minor}"
tags = [line.split(":", 1)[1].strip() for line in distribution.read_text("WHEEL").splitlines() if line.startswith("Tag:")]
assert f"{interpreter}-{interpreter}-{platform_tag}" in tags, tags
assert all(tag.startswith(f"{interpreter}-{interpreter}-") and tag.endswith(f"_{machine}") for tag in tags), tags

service = LocalSyncService(token="smoke-token").start()
try:
    with LumaroHTTPClient(service.base_url, "smoke-token") as client:
        listed = items.sync_item_list(client, 1, limit=3)
        assert listed and all(type(m) is SyncItemReadSummary for m in listed), listed
        named = connectors.connector_get(client, connectors.connector_list(client)[0].name)
        assert type(named) is ConnectorRead, named
        try:
            items.sync_item_get(client, "7")
        except TypeError as exc:
            last = traceback.extract_tb(exc.__traceback__)[-1]
            assert last.name == "lumaro_sdk.sync._client.resources.items.sync_item_get", last
            assert last.filename == "src/lumaro_sdk/sync/_client/resources/items", last
        else:
            raise AssertionError("a str item_id was accepted")
finally:
    service.stop()
print(
    f"   CPython {platform.python_version()} on {machine}: lumaro-sdk {lumaro_sdk.__version__} ({', '.join(tags)}), "
    f"{len(listed)} items, connector {named.name!r}"
)
