"""What a program imports from ``lumaro_sdk``, and what ``help()`` says of the models and enumerations."""

from __future__ import annotations

import pydoc
import subprocess
import sys

import pydantic
import pytest
from standin_helpers import package_env

import lumaro_sdk
from lumaro_sdk._client import client as client_module
from lumaro_sdk.sync._client import schemas
from lumaro_sdk.sync._client.schemas import enums


@pytest.mark.parametrize("name", [name for name in lumaro_sdk.__all__ if name != "__version__"])
def test_each_public_name_is_the_object_where_it_lives(name: str) -> None:
    if name in ("items", "connectors"):
        try:
            module = __import__(f"lumaro_sdk.sync._client.resources.{name}", fromlist=["_"])
        except ImportError as exc:
            pytest.skip(f"the compiled endpoint modules are not built ({exc})")
        assert getattr(lumaro_sdk, name) is module
        return
    homes = (client_module, schemas, enums)
    assert getattr(lumaro_sdk, name) is next(getattr(m, name) for m in homes if hasattr(m, name))
    assert name in dir(lumaro_sdk)


def test_import_lumaro_sdk_imports_nothing_until_a_name_is_used() -> None:
    program = (
        "import sys, lumaro_sdk\n"
        "print(sorted(m for m in sys.modules if m.startswith(('lumaro_sdk.', 'httpx', 'pydantic'))))\n"
        "from lumaro_sdk import LumaroHTTPClient\n"
        "print('lumaro_sdk._client.client' in sys.modules)\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", program], env=package_env(), capture_output=True, text=True, timeout=60, check=True
    )
    assert result.stdout.splitlines() == ["[]", "True"]


def test_an_unknown_name_is_an_attribute_error() -> None:
    with pytest.raises(AttributeError, match="module 'lumaro_sdk' has no attribute 'Client'"):
        lumaro_sdk.Client


FIELDS = [(model, name) for model in (schemas.SyncItemRead, schemas.ConnectorRead) for name in model.model_fields]


@pytest.mark.parametrize(("model", "name"), FIELDS, ids=[f"{m.__name__}.{n}" for m, n in FIELDS])
def test_help_describes_every_field_inherited_ones_too(model: type[pydantic.BaseModel], name: str) -> None:
    text = pydoc.render_doc(model, renderer=pydoc.plaintext)
    fields = text[text.index("Fields:") :]
    entry = fields[fields.index(f"    {name}: ") :].splitlines()
    # The field's line, then its description below it.
    assert entry[1].strip() and not entry[1].lstrip("| ").startswith(tuple(model.model_fields)), entry[:2]


@pytest.mark.parametrize("enumeration", [enums.SyncItemSortKey, enums.OrderDirection])
def test_help_describes_every_member(enumeration: type) -> None:
    text = pydoc.render_doc(enumeration, renderer=pydoc.plaintext)
    members = text[text.index("Members:") :].splitlines()
    for member in enumeration:  # type: ignore[attr-defined]
        line = next(index for index, shown in enumerate(members) if f"{member.name} = {member.value!r}" in shown)
        assert members[line + 1].lstrip("| ").strip(), member
