// lumaro_sdk.sync._client.resources.connectors: list and fetch connectors,
// install them from the package index or a local path, update and
// uninstall them.
#include "resource.hpp"

namespace {

using frame::Call;
using frame::DefaultsTuple;
using frame::DefLayout;
using frame::Endpoint;
using frame::false_default;
using frame::Global;
using frame::index_of;
using frame::join_path;
using frame::line_of;
using frame::none_default;
using frame::Parameter;
using frame::PathHead;
using frame::Ref;
using frame::segment;
using frame::Text;
namespace texts = frame::texts;
namespace keywords = frame::keywords;

// The heads leave out the /api/{API_VERSION} prefix that the Python sources spell out, so the full
// request path has to come from join_path. This one is the whole collection path and has no
// trailing slash; connector_head ends in one because the connector's name is appended straight to
// it.
constexpr PathHead connectors_head{"/sync/connectors"};
constexpr PathHead connector_head{"/sync/connectors/"};
constexpr PathHead install_pypi_head{"/sync/connectors/install/pypi"};
constexpr PathHead install_local_head{"/sync/connectors/install/local"};
constexpr PathHead update_pypi_head{"/sync/connectors/update/pypi"};
constexpr PathHead update_local_head{"/sync/connectors/update/local"};
const Text ConnectorRead{"ConnectorRead"};

constexpr Parameter client_parameter{"client", "LumaroHTTPClient"};

// Each endpoint: its row, with the source of its body; its body, which
// finds the parameters by name in the row and the lines of its steps in its
// source.

namespace connector_list {
PyObject* body(Call& call);
constexpr Endpoint row{
    "connector_list",
    DefLayout::one_line,
    "List all available connectors.",
    {client_parameter},
    "List[ConnectorRead]",
    {"response_data", "item"},
    R"(
    response_data = client.get(f"/api/{API_VERSION}/sync/connectors")
    return [ConnectorRead.model_validate(item) for item in response_data]
)",
    body,
};
namespace line {
constexpr int request = line_of(row, "client.get(");  // the path and the call
constexpr int models = line_of(row, "model_validate(");
}  // namespace line
}  // namespace connector_list

// Fetches the collection and turns the response into a list of models. A failure before
// response_data exists returns a bare nullptr, as there is no body local to show; a later one goes
// through call.failure with the locals bound by then.
PyObject* connector_list::body(Call& call) {
  constexpr int client = index_of(row, "client");
  // One object serves all calls, since a function-local static is set up once. connector_get and
  // connector_install hold their own for the same model name.
  static Global connector_model{ConnectorRead};

  // The line is set before the step it belongs to, so that a failure in the step is reported
  // there. Joining the path and sending the request share one source line and hence one marker.
  call.at(line::request);
  Ref path = join_path(connectors_head);
  if (!path) return nullptr;
  Ref response_data = frame::call_method(call[client], texts::get, path.get());
  if (!response_data) return nullptr;
  // The call's arguments are released once it returns, as the interpreter's are.
  path.clear();
  call.at(line::models);
  Ref models = frame::build_model_list(connector_model, response_data.get());
  // response_data is passed so that the traceback frame can show it. The comprehension variable
  // item is among the row's locals but gets no value here.
  if (!models) return call.failure(response_data);
  return models.release();
}

namespace connector_get {
PyObject* body(Call& call);
constexpr Endpoint row{
    "connector_get",
    DefLayout::one_line,
    "Get a connector by name.",
    {client_parameter, {"name", "str"}},
    "ConnectorRead",
    {"response_data"},
    R"(
    response_data = client.get(f"/api/{API_VERSION}/sync/connectors/{name}")
    return ConnectorRead.model_validate(response_data)
)",
    body,
};
namespace line {
constexpr int request = line_of(row, "client.get(");  // the path and the call
constexpr int model = line_of(row, "model_validate(");
}  // namespace line
}  // namespace connector_get

PyObject* connector_get::body(Call& call) {
  constexpr int client = index_of(row, "client"), name = index_of(row, "name");
  static Global connector_model{ConnectorRead};

  call.at(line::request);
  // The name comes from the caller and goes through segment() before it is joined. For the name
  // "files" the source's f-string ends in /sync/connectors/files.
  Ref path = join_path(connector_head, segment(call[name]));
  if (!path) return nullptr;
  Ref response_data = frame::call_method(call[client], texts::get, path.get());
  if (!response_data) return nullptr;
  // The call's arguments are released once it returns, as the interpreter's are.
  path.clear();
  call.at(line::model);
  Ref model = frame::validate_model(connector_model, response_data.get());
  if (!model) return call.failure(response_data);
  return model.release();
}

namespace connector_install_from_pypi {
PyObject* body(Call& call);
constexpr Endpoint row{
    "connector_install_from_pypi",
    DefLayout::a_line_per_parameter,
    "Install a connector package from PyPI.",
    {client_parameter,
     {"package_name", "str"},
     {"version", "Optional[str]", none_default},
     {"index_url", "Optional[str]", none_default}},
    "None",
    {"params"},
    R"(
    params = {"package_name": package_name}
    if version is not None:
        params["version"] = version
    if index_url is not None:
        params["index_url"] = index_url

    client.post(f"/api/{API_VERSION}/sync/connectors/install/pypi", params=params)
)",
    body,
};
namespace line {
constexpr int params = line_of(row, "params = {"), version = line_of(row, "params[\"version\"]"),
              index_url = line_of(row, "params[\"index_url\"]");
constexpr int request = line_of(row, "client.post(");  // the path and the call
}  // namespace line
}  // namespace connector_install_from_pypi

PyObject* connector_install_from_pypi::body(Call& call) {
  constexpr int client = index_of(row, "client"), package_name = index_of(row, "package_name"),
                version = index_of(row, "version"), index_url = index_of(row, "index_url");

  call.at(line::params);
  // The argument supplies both key and value: the parameter's name is the key that is sent, so
  // renaming the parameter in the row would rename the query field too. From here on params is a
  // bound local, and the later failure exits pass it to call.failure.
  Ref params = frame::make_dict({call.argument(package_name)});
  if (!params) return nullptr;
  call.at(line::version);
  // None leaves the mapping unchanged and counts as success. With package_name "abc", version None
  // and index_url "u", the mapping ends with package_name and index_url and no version key.
  if (!frame::dict_set_unless_none(params.get(), call.argument(version)))
    return call.failure(params);
  call.at(line::index_url);
  if (!frame::dict_set_unless_none(params.get(), call.argument(index_url)))
    return call.failure(params);
  call.at(line::request);
  Ref path = join_path(install_pypi_head);
  // The path and the call share a line and the same bound local, so one exit serves both. The
  // short circuit keeps a null path from reaching call_method. The response is held by a temporary
  // and released at the end of the condition, as the source ignores it.
  if (!path ||
      !frame::call_method(call[client], texts::post, path.get(), keywords::params, params.get())) {
    return call.failure(params);
  }
  return frame::none();
}

namespace connector_install_from_local {
PyObject* body(Call& call);
constexpr Endpoint row{
    "connector_install_from_local",
    DefLayout::a_line_per_parameter,
    "Install a connector package from a local path.",
    {client_parameter, {"package_path", "str"}, {"editable", "bool", false_default}},
    "None",
    {"params"},
    R"(
    params = {"package_path": package_path}
    if editable:
        params["editable"] = "true"
    client.post(
        f"/api/{API_VERSION}/sync/connectors/install/local",
        params=params,
    )
)",
    body,
    DefaultsTuple::by_def_statement,
};
namespace line {
constexpr int params = line_of(row, "params = {"),
              editable_key = line_of(row, "params[\"editable\"]");
// The client call starts on its line; its path argument stands on the next
// and is joined before the call.
constexpr int request = line_of(row, "client.post("), path = line_of(row, "API_VERSION");
}  // namespace line
}  // namespace connector_install_from_local

PyObject* connector_install_from_local::body(Call& call) {
  constexpr int client = index_of(row, "client"), package_path = index_of(row, "package_path"),
                editable = index_of(row, "editable");

  call.at(line::params);
  Ref params = frame::make_dict({call.argument(package_path)});
  if (!params) return nullptr;
  // Compared by identity with the True singleton. When it matches, the text "true" is stored
  // rather than the bool; otherwise the key is left out, not sent as "false".
  if (call[editable] == Py_True) {
    call.at(line::editable_key);
    if (!frame::dict_set(params.get(), call.name(editable), texts::true_text.get()))
      return call.failure(params);
  }
  // The marker moves to the argument's line, then back up to the call's: Python evaluates the path
  // before making the call, and the call is reported at the line where it starts.
  call.at(line::path);
  Ref path = join_path(install_local_head);
  if (!path) return call.failure(params);
  call.at(line::request);
  if (!frame::call_method(call[client], texts::post, path.get(), keywords::params, params.get())) {
    return call.failure(params);
  }
  return frame::none();
}

namespace connector_install {
PyObject* body(Call& call);
constexpr Endpoint row{
    "connector_install",
    DefLayout::one_line,
    "Install a connector.",
    {client_parameter, {"package_path", "str"}},
    "ConnectorRead",
    {"response_data"},
    R"(
    response_data = client.post(
        f"/api/{API_VERSION}/sync/connectors",
        json={"package_path": package_path},
    )
    return ConnectorRead.model_validate(response_data)
)",
    body,
};
namespace line {
// The client call starts on its line; its arguments, the path and the JSON
// body, stand on the next two and are made before the call.
constexpr int request = line_of(row, "client.post("), path = line_of(row, "API_VERSION"),
              body = line_of(row, "json=");
constexpr int model = line_of(row, "model_validate(");
}  // namespace line
}  // namespace connector_install

// The path and the JSON body are written inside the call in the source, so they are not locals: a
// failure in making them or in the request has no values to pass, and response_data is the first
// one bound.
PyObject* connector_install::body(Call& call) {
  constexpr int client = index_of(row, "client"), package_path = index_of(row, "package_path");
  static Global connector_model{ConnectorRead};

  call.at(line::path);
  Ref path = join_path(connectors_head);
  if (!path) return nullptr;
  call.at(line::body);
  Ref body = frame::make_dict({call.argument(package_path)});
  if (!body) return nullptr;
  call.at(line::request);
  Ref response_data =
      frame::call_method(call[client], texts::post, path.get(), keywords::json, body.get());
  if (!response_data) return nullptr;
  // The call's arguments are released once it returns, as the interpreter's are.
  path.clear();
  body.clear();
  call.at(line::model);
  Ref model = frame::validate_model(connector_model, response_data.get());
  if (!model) return call.failure(response_data);
  return model.release();
}

namespace connector_update_from_pypi {
PyObject* body(Call& call);
constexpr Endpoint row{
    "connector_update_from_pypi",
    DefLayout::a_line_per_parameter,
    "Update a connector package from PyPI.",
    {client_parameter, {"package_name", "str"}, {"index_url", "Optional[str]", none_default}},
    "None",
    {"params"},
    R"(
    params = {"package_name": package_name}
    if index_url is not None:
        params["index_url"] = index_url

    client.post(f"/api/{API_VERSION}/sync/connectors/update/pypi", params=params)
)",
    body,
};
namespace line {
constexpr int params = line_of(row, "params = {"),
              index_url = line_of(row, "params[\"index_url\"]");
constexpr int request = line_of(row, "client.post(");  // the path and the call
}  // namespace line
}  // namespace connector_update_from_pypi

PyObject* connector_update_from_pypi::body(Call& call) {
  constexpr int client = index_of(row, "client"), package_name = index_of(row, "package_name"),
                index_url = index_of(row, "index_url");

  call.at(line::params);
  Ref params = frame::make_dict({call.argument(package_name)});
  if (!params) return nullptr;
  call.at(line::index_url);
  if (!frame::dict_set_unless_none(params.get(), call.argument(index_url)))
    return call.failure(params);
  call.at(line::request);
  Ref path = join_path(update_pypi_head);
  if (!path ||
      !frame::call_method(call[client], texts::post, path.get(), keywords::params, params.get())) {
    return call.failure(params);
  }
  return frame::none();
}

namespace connector_update_from_local {
PyObject* body(Call& call);
constexpr Endpoint row{
    "connector_update_from_local",
    DefLayout::a_line_per_parameter,
    "Update a connector package from a local path.",
    {client_parameter, {"package_path", "str"}},
    "None",
    {},
    R"(
    client.post(
        f"/api/{API_VERSION}/sync/connectors/update/local",
        params={"package_path": package_path},
    )
)",
    body,
};
namespace line {
// The client call starts on its line; its arguments, the path and the query
// mapping, stand on the next two and are made before the call.
constexpr int request = line_of(row, "client.post("), path = line_of(row, "API_VERSION"),
              params = line_of(row, "params=");
}  // namespace line
}  // namespace connector_update_from_local

// Unlike in connector_install_from_local, the mapping is written inside the call in the source and
// has no name there. The row lists no locals, so the failure exits return nullptr with nothing to
// pass.
PyObject* connector_update_from_local::body(Call& call) {
  constexpr int client = index_of(row, "client"), package_path = index_of(row, "package_path");

  call.at(line::path);
  Ref path = join_path(update_local_head);
  if (!path) return nullptr;
  call.at(line::params);
  Ref params = frame::make_dict({call.argument(package_path)});
  if (!params) return nullptr;
  call.at(line::request);
  if (!frame::call_method(call[client], texts::post, path.get(), keywords::params, params.get())) {
    return nullptr;
  }
  return frame::none();
}

namespace connector_uninstall {
PyObject* body(Call& call);
constexpr Endpoint row{
    "connector_uninstall",
    DefLayout::one_line,
    "Uninstall a connector.",
    {client_parameter, {"name", "str"}},
    "None",
    {},
    R"(
    client.delete(f"/api/{API_VERSION}/sync/connectors/{name}")
)",
    body,
};
namespace line {
constexpr int request = line_of(row, "client.delete(");  // the path and the call
}  // namespace line
}  // namespace connector_uninstall

PyObject* connector_uninstall::body(Call& call) {
  constexpr int client = index_of(row, "client"), name = index_of(row, "name");

  call.at(line::request);
  Ref path = join_path(connector_head, segment(call[name]));
  // Covers both a path that could not be joined and a failed request, which share the source line.
  // The response itself is dropped and None returned, as the row declares.
  if (!path || !frame::call_method(call[client], texts::delete_, path.get())) return nullptr;
  return frame::none();
}

// Ties the rows to the module: no other place here hands them over, so a new endpoint needs its
// row in this list. The rows stand in the order of their def lines, 12 to 88, and those numbers
// have to move along when lines are added above them in the Python source.
constexpr frame::ModuleDefinition connectors_definition{
    "connectors",
    "Connectors resource endpoints.",
    "lumaro_sdk.sync._client.resources.connectors",
    "src/lumaro_sdk/sync/_client/resources/connectors",
    {
        {3, "lumaro_sdk._client.client", {"LumaroHTTPClient"}},
        {5, "typing", {"List", "Optional"}},
        {7, "lumaro_sdk.sync._client.schemas", {"ConnectorRead"}},
    },
    9,
    "v1",
    {
        &connector_list::row,
        &connector_get::row,
        &connector_install_from_pypi::row,
        &connector_install_from_local::row,
        &connector_install::row,
        &connector_update_from_pypi::row,
        &connector_update_from_local::row,
        &connector_uninstall::row,
    },
};

}  // namespace

// The import system finds this function by its name, PyInit_ followed by the last part of the
// module's dotted name. The definition is passed as a template argument, so it has to be a
// compile-time constant.
PyMODINIT_FUNC PyInit_connectors(void) { return frame::initialise<connectors_definition>(); }
