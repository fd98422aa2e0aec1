"""What the tools cannot show as for a Python function, because an endpoint function is
not one: it has no frame of its own while it runs (with no profiler active), and the
tools that take a function apart get its source view's Python in its place.  Each check
states the difference both ways, on the endpoint function and on its plain-Python twin
(tests/twin.py).
"""

from __future__ import annotations

import functools
import inspect
import tracemalloc
import warnings

import endpoint_table as table
import pytest
import twin
from endpoint_table import BY_NAME
from fakes import RecordingClient

ENDPOINT = BY_NAME["sync_item_get"]


@pytest.fixture(autouse=True)
def models(request):
    if "subject" in request.fixturenames:
        request.getfixturevalue("subject").bind_models()


def has_frame(subject) -> bool:
    return subject.kind == "twin"


def test_a_warning_with_stacklevel_names_the_caller(subject):
    """A client's warning two levels up names the function's line for a Python function, and
    the caller's line for an endpoint, which has no frame for it to name."""

    class Client(RecordingClient):
        def get(self, *args, **kwargs):
            warnings.warn("slow", UserWarning, stacklevel=2)
            return super().get(*args, **kwargs)

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        calling_line = inspect.currentframe().f_lineno + 1
        subject.function(ENDPOINT)(Client({"n": 1}), 5)
    (warning,) = caught
    if has_frame(subject):
        assert (warning.filename, warning.lineno) == (ENDPOINT.source, ENDPOINT.request_line)
    else:
        assert (warning.filename, warning.lineno) == (__file__, calling_line)


def test_the_stack_a_client_sees(subject):
    seen = []

    class Client(RecordingClient):
        def get(self, *args, **kwargs):
            seen.extend(twin.frame_names(info.frame) for info in inspect.stack()[1:3])
            return super().get(*args, **kwargs)

    subject.function(ENDPOINT)(Client({"n": 1}), 5)
    here = "test_the_stack_a_client_sees"
    assert seen == ([ENDPOINT.name, here] if has_frame(subject) else [here, seen[1]])


def test_tracemalloc_charges_the_functions_allocations_to_the_caller(subject):
    paths = []

    class Client(RecordingClient):
        def get(self, path, **kwargs):
            paths.append(tracemalloc.get_object_traceback(path))
            return super().get(path, **kwargs)

    tracemalloc.start(5)
    try:
        calling_line = inspect.currentframe().f_lineno + 1
        subject.function(ENDPOINT)(Client({"n": 1}), 123456)
    finally:
        tracemalloc.stop()
    frames = [(frame.filename, frame.lineno) for frame in paths[0]]
    assert (__file__, calling_line) in frames
    assert ((ENDPOINT.source, ENDPOINT.request_line) in frames) == has_frame(subject)


def test_pydantic_validate_call_takes_a_wrapper():
    pydantic = pytest.importorskip("pydantic")
    function = table.function(ENDPOINT)
    # "should be applied to functions"; at the floor of pydantic, the schema error of a
    # value it cannot describe, of the same family
    with pytest.raises(pydantic.PydanticUserError):
        pydantic.validate_call(function)

    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        return function(*args, **kwargs)

    validated = pydantic.validate_call(wrapper, config={"arbitrary_types_allowed": True})
    with pytest.raises(pydantic.ValidationError, match="Input should be an instance of LumaroHTTPClient"):
        validated(object(), 5)


class StrSub(str):
    pass


def finds_the_view(typeguard) -> bool:
    """Whether typeguard finds a function's source in linecache (from 4.8), where the view of
    a compiled module is; before, it read the module's file alone."""
    from importlib.metadata import version

    return tuple(int(part) for part in version("typeguard").split(".")[:2]) >= (4, 8)


def test_typeguard_checks_the_arguments_then_does_what_the_function_does(subject):
    """typeguard compiles the function's source again, with its checks: for an endpoint, the
    view's (tests/twin.py), whose functions run the endpoint's own argument tests after their
    docstrings.  The checked function is a Python function, for the endpoint as for its twin;
    it checks the annotations, then converts and tests as the endpoint does, then makes its
    request.  A release before 4.8 reads the module's file, and refuses an endpoint."""
    typeguard = pytest.importorskip("typeguard")
    from lumaro_sdk._client.client import LumaroHTTPClient

    if not finds_the_view(typeguard):
        if subject.kind == "twin":
            pytest.skip("a release before 4.8 reads the module of the function from sys.modules")
        with pytest.raises(OSError, match="source code not available"):
            typeguard.typechecked(subject.function("sync_item_reset"))
        return

    class Client(RecordingClient, LumaroHTTPClient):
        pass

    function = subject.function("sync_item_reset")
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no InstrumentationWarning: the source is found
        checked = typeguard.typechecked(function)
    assert inspect.isfunction(checked) and checked is not function
    assert (checked.__name__, checked.__doc__, checked.__module__) == (
        function.__name__,
        function.__doc__,
        function.__module__,
    )
    client = Client()
    checked(client, True)  # an int for typeguard; the function's conversion makes it 1
    assert [r.path for r in client.requests] == ["/api/v1/sync/items/1/reset"]
    with pytest.raises(typeguard.TypeCheckError, match="LumaroHTTPClient"):
        checked(RecordingClient(), 5)
    # What typeguard lets through and the function's exact type test refuses.
    get = typeguard.typechecked(subject.function("connector_get"))
    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got StrSub\)"):
        get(client, StrSub("my-connector"))
    assert len(client.requests) == 1
