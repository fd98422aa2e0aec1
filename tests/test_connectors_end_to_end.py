"""The connector endpoints through the real HTTP client against the local service on 127.0.0.1."""

from __future__ import annotations

from dataclasses import replace

import pytest
from endpoint_table import BY_NAME, endpoint_entry
from fakes import entries

from lumaro_sdk._client.client import LumaroAPIError, LumaroHTTPClient
from lumaro_sdk.local_service import LocalSyncService
from lumaro_sdk.sync._client.schemas import ConnectorRead

SEEDED = ["imap", "shared-drive", "wiki"]
INDEX = "https://packages.internal.test/simple"
FILES_PATH = "/opt/lumaro/connectors/lumaro-connector-files"


@pytest.fixture
def service():
    with LocalSyncService() as running:
        yield running


@pytest.fixture
def http(service):
    with LumaroHTTPClient(service.base_url) as client:
        yield client


def names(connectors, http) -> list[str]:
    listed = connectors.connector_list(http)
    assert type(listed) is list and all(type(model) is ConnectorRead for model in listed)
    return [model.name for model in listed]


def test_the_connector_life_cycle(connectors, http):
    assert names(connectors, http) == SEEDED
    wiki = connectors.connector_get(http, "wiki")
    assert type(wiki) is ConnectorRead
    assert (wiki.name, wiki.package_name, wiki.version, wiki.source) == (
        "wiki",
        "lumaro-connector-wiki",
        "1.4.2",
        "pypi",
    )

    # Install from the package index, from a local path, and register from a package path.
    assert connectors.connector_install_from_pypi(http, "lumaro-connector-jira", "2.1.0", INDEX) is None
    assert connectors.connector_install_from_local(http, FILES_PATH, editable=True) is None
    notes = connectors.connector_install(http, "/srv/packages/lumaro-connector-notes")
    assert type(notes) is ConnectorRead
    assert (notes.name, notes.source, notes.editable, notes.package_path) == (
        "notes", "local", False, "/srv/packages/lumaro-connector-notes",
    )  # fmt: skip
    assert names(connectors, http) == sorted(SEEDED + ["files", "jira", "notes"])

    jira = connectors.connector_get(http, "jira")
    assert (jira.package_name, jira.version, jira.source, jira.index_url) == (
        "lumaro-connector-jira", "2.1.0", "pypi", INDEX,
    )  # fmt: skip
    files = connectors.connector_get(http, "files")
    assert (files.source, files.editable, files.package_path, files.updated_at) == ("local", True, FILES_PATH, None)

    # Update both kinds.
    assert connectors.connector_update_from_pypi(http, "lumaro-connector-jira") is None
    jira = connectors.connector_get(http, "jira")
    assert (jira.version, jira.index_url) == ("2.1.1", INDEX) and jira.updated_at is not None
    assert connectors.connector_update_from_pypi(http, "lumaro-connector-jira", index_url=INDEX + "2") is None
    assert connectors.connector_get(http, "jira").index_url == INDEX + "2"
    assert connectors.connector_update_from_local(http, FILES_PATH) is None
    assert connectors.connector_get(http, "files").updated_at is not None

    # Uninstall them again.
    for name in ("jira", "files", "notes"):
        assert connectors.connector_uninstall(http, name) is None
    assert names(connectors, http) == SEEDED
    with pytest.raises(LumaroAPIError) as info:
        connectors.connector_get(http, "jira")
    assert info.value.status_code == 404


@pytest.mark.parametrize(
    "function, method, path",
    [
        ("connector_get", "GET", "/api/v1/sync/connectors/no-such"),
        ("connector_uninstall", "DELETE", "/api/v1/sync/connectors/no-such"),
    ],
    ids=["get", "uninstall"],
)
def test_an_unknown_name_is_a_404_with_the_endpoint_entry(connectors, http, function, method, path):
    with pytest.raises(LumaroAPIError) as info:
        getattr(connectors, function)(http, "no-such")
    error = info.value
    assert (error.status_code, error.method, error.path) == (404, method, path)
    assert error.message == "Connector 'no-such' not found"
    found = entries(error)
    endpoint = BY_NAME[function]
    ours = found.index((endpoint.source, endpoint.request_line, endpoint.full_name))
    assert found[ours - 1][0] == __file__  # the caller's line first,
    assert found[ours + 1 :] and all(place[0].endswith("client.py") for place in found[ours + 1 :])  # then the client


@pytest.mark.parametrize(
    "name",
    ["team/wiki", "what?x=1&y=2", "a#b", "100% sure", "caf\xe9 \u65e5\u672c \U0001f600", "~-._", "...", "%2F"],
)
def test_a_name_needing_encoding_reaches_the_service_intact(connectors, service, http, name):
    state = service.state
    state.connectors[name] = replace(state.connectors["wiki"], name=name)
    assert connectors.connector_get(http, name).name == name
    assert name in names(connectors, http)
    assert connectors.connector_uninstall(http, name) is None
    assert name not in state.connectors
    with pytest.raises(LumaroAPIError) as info:
        connectors.connector_get(http, name)
    assert info.value.status_code == 404 and info.value.message == f"Connector {name!r} not found"


@pytest.mark.parametrize("name", ["", ".", ".."])
def test_names_that_leave_the_connectors_path_are_refused_before_any_request(connectors, service, http, name):
    for function in (connectors.connector_get, connectors.connector_uninstall):
        with pytest.raises(ValueError, match="'name'"):
            function(http, name)
    assert names(connectors, http) == SEEDED


@pytest.mark.parametrize(
    "editable, recorded",
    [(True, True), ("yes", True), ([0], True), (False, False), (None, False), ("", False), (0, False)],
)
def test_editable_reaches_the_service_as_its_truth_value(connectors, http, editable, recorded):
    connectors.connector_install_from_local(http, FILES_PATH, editable)
    assert connectors.connector_get(http, "files").editable is recorded


def test_optional_texts_are_left_out_only_for_none(connectors, http):
    connectors.connector_install_from_pypi(http, "lumaro-connector-jira", None, None)
    jira = connectors.connector_get(http, "jira")
    assert (jira.version, jira.index_url) == ("1.0.0", None)  # the service's own defaults

    # An empty version is sent, and the service refuses it.
    with pytest.raises(LumaroAPIError) as info:
        connectors.connector_install_from_pypi(http, "lumaro-connector-other", "")
    assert info.value.status_code == 422 and "version" in info.value.message
    endpoint = BY_NAME["connector_install_from_pypi"]
    assert endpoint_entry(info.value, endpoint) == endpoint.request_line
    assert "other" not in names(connectors, http)


@pytest.mark.parametrize(
    "function, argument, status",
    [
        ("connector_install_from_pypi", "lumaro-connector-wiki", 409),
        ("connector_install_from_local", "/opt/x/lumaro-connector-imap", 409),
        ("connector_install", "   ", 422),
        ("connector_update_from_pypi", "lumaro-connector-absent", 404),
        ("connector_update_from_local", "/nowhere/lumaro-connector-x", 404),
    ],
    ids=["install-pypi-conflict", "install-local-conflict", "install-bad-path", "update-pypi-unknown",
         "update-local-unknown"],
)  # fmt: skip
def test_service_refusals_reach_the_caller_with_the_call_line(connectors, http, function, argument, status):
    with pytest.raises(LumaroAPIError) as info:
        getattr(connectors, function)(http, argument)
    assert info.value.status_code == status
    assert endpoint_entry(info.value, function) == BY_NAME[function].request_line
    assert names(connectors, http) == SEEDED
