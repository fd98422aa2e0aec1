"""Mocks and the call signature: mock.create_autospec and patch(..., autospec=True) of an
endpoint reject the calls the endpoint rejects and match calls as for a Python function;
IPython's `?` shows the signature; `__call__` looks like a Python function's.

The checks that a Python function passes as well run on the endpoint function and on its
plain-Python twin (tests/twin.py) with the same assertion.
"""

from __future__ import annotations

import contextlib
import copy
import inspect
import io
import pickle
import re
import types
from unittest import mock

import endpoint_table as table
import pytest
from endpoint_table import BY_NAME, ENDPOINTS
from fakes import RecordingClient, recording_model

table.schema_stubs_if_needed()
items = table.module(table.ITEMS)


def wrong_calls(endpoint):
    """Three calls the function rejects: an argument missing, one too many, a misspelt keyword."""
    required = [p.valid for p in endpoint.params[1:] if p.required]
    every = [p.valid for p in endpoint.params[1:]]
    return [
        ("missing", ("c", *required[:-1]) if required else (), {}),
        ("one too many", ("c", *every, "extra"), {}),
        ("misspelt", ("c", *required), {endpoint.params[-1].name + "s": 1}),
    ]


@pytest.mark.parametrize("endpoint", ENDPOINTS, ids=[e.name for e in ENDPOINTS])
def test_autospec_rejects_wrong_calls_and_matches_calls_by_keyword(subject, endpoint):
    spec = mock.create_autospec(subject.function(endpoint), return_value="done")
    for label, args, kwargs in wrong_calls(endpoint):
        with pytest.raises(TypeError):
            spec(*args, **kwargs)
        assert not spec.called, label
    by_keyword = {p.name: p.valid for p in endpoint.params[1:] if p.required}
    assert spec("c", **by_keyword) == "done"
    spec.assert_called_once_with("c", *by_keyword.values())
    spec.assert_called_with(client="c", **by_keyword)


def test_patch_with_autospec_checks_the_calls_made_through_the_module(subject):
    endpoint = BY_NAME["sync_item_get"]
    holder = types.SimpleNamespace(sync_item_get=subject.function(endpoint))
    with mock.patch.object(holder, "sync_item_get", autospec=True) as patched:
        with pytest.raises(TypeError):
            holder.sync_item_get(RecordingClient())
        holder.sync_item_get("c", item_id=5)
    patched.assert_called_once_with("c", 5)
    assert holder.sync_item_get is subject.function(endpoint)


def test_patch_of_the_module_attribute_with_autospec(namespaces):
    with mock.patch.object(items, "sync_item_reset", autospec=True) as patched:
        items.sync_item_reset("c", sync_item_id=3)
        with pytest.raises(TypeError):
            items.sync_item_reset("c", 3, 4)
    patched.assert_called_once_with("c", 3)


def test_ipython_shows_the_signature(subject):
    interactiveshell = pytest.importorskip("IPython.core.interactiveshell")
    endpoint = BY_NAME["connector_install_from_pypi"]
    shell = interactiveshell.InteractiveShell.instance()
    shell.user_ns["f"] = subject.function(endpoint)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        shell.run_line_magic("pinfo", "f")
    text = re.sub(r"\x1b\[[0-9;]*m", "", out.getvalue())
    # The signature, however IPython breaks its lines, and no other (no "Call signature").
    shown = re.search(r"^Signature:(.*?)^\w[\w ]*:", text, re.M | re.S).group(1)
    expected = "f(client: 'LumaroHTTPClient', package_name: 'str', version: 'Optional[str]' = None, index_url: 'Optional[str]' = None) -> 'None'"
    assert re.sub(r"[\s,]", "", shown) == re.sub(r"[\s,]", "", expected)
    assert text.count("ignature:") == 1


# ---------------------------------------------------------------------------
# __call__


def test_dunder_call_is_a_bound_call_of_the_function(namespaces):
    """Read through a function, __call__ is the frame's bound call, which looks like the
    method-wrapper of a Python function's __call__ and calls the function."""
    function = items.sync_item_get
    bound = function.__call__
    assert bound.__self__ is function and bound.__wrapped__ is function
    assert (bound.__name__, bound.__qualname__) == ("__call__", "endpoint_function.__call__")
    assert bound.__objclass__ is type(function)
    assert re.fullmatch(
        r"<method-wrapper '__call__' of _lumaro_sdk_frame\.endpoint_function object at 0x[0-9a-f]+>", repr(bound)
    )
    assert bound == function.__call__ and hash(bound) == hash(function.__call__)
    assert bound != items.sync_item_reset.__call__
    assert pickle.loads(pickle.dumps(bound)) == bound
    assert bound.__doc__ == (lambda: None).__call__.__doc__
    namespaces.of(table.ITEMS).set("SyncItemRead", recording_model("SyncItemRead"))
    client = RecordingClient({"n": 1})
    assert bound(client, item_id=5) == function(client, 5)


def test_dunder_call_through_the_type_is_the_slot_wrapper(namespaces):
    function = items.sync_item_reset
    kind = type(function)
    assert repr(kind.__call__) == "<slot wrapper '__call__' of '_lumaro_sdk_frame.endpoint_function' objects>"
    assert repr(kind.__dict__["__call__"]) == repr(kind.__call__)
    assert kind.__dict__["__call__"].__name__ == "__call__"
    client = RecordingClient()
    assert kind.__call__(function, client, 7) is None
    assert kind.__call__(function, client, sync_item_id=8) is None
    assert [r.path for r in client.requests] == ["/api/v1/sync/items/7/reset", "/api/v1/sync/items/8/reset"]
    assert callable(function) and copy.copy(function) is function and copy.deepcopy(function) is function


def test_the_signature_of_dunder_call_is_the_functions():
    """A difference from a Python function, whose __call__ shows (*args, **kwargs): so that
    the tools that read a callable's signature from __call__ see the real one."""
    function = items.sync_item_list
    assert inspect.signature(function.__call__) == inspect.signature(function)
    assert str(inspect.signature((lambda a: a).__call__)) == "(*args, **kwargs)"
