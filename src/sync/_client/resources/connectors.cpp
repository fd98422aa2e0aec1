// lumaro_sdk.sync._client.resources.connectors: list and fetch connectors,
// install them from the package index or a local path, update and
// uninstall them.
#include "resource.hpp"

namespace {

using frame::Call;
using frame::Global;
using frame::join_path;
using frame::PathHead;
using frame::Ref;
using frame::segment;
using frame::Test;
using frame::Text;
namespace texts = frame::texts;
namespace keywords = frame::keywords;

constexpr PathHead connectors_head{"/sync/connectors"};
constexpr PathHead connector_head{"/sync/connectors/"};
constexpr PathHead install_pypi_head{"/sync/connectors/install/pypi"};
constexpr PathHead install_local_head{"/sync/connectors/install/local"};
constexpr PathHead update_pypi_head{"/sync/connectors/update/pypi"};
constexpr PathHead update_local_head{"/sync/connectors/update/local"};
const Text ConnectorRead{"ConnectorRead"};
const Text package_name_key{"package_name"};
const Text package_path_key{"package_path"};
const Text version_key{"version"};
const Text index_url_key{"index_url"};
const Text editable_key{"editable"};

// The source lines of each endpoint: its def statement, the lines of its
// conversions and of every step of its body.
namespace lines {
namespace connector_list {
constexpr int def = 12;
constexpr int request = 14;  // the path and the call
constexpr int models = 15, last = 15;
}  // namespace connector_list
namespace connector_get {
constexpr int def = 18;
constexpr int request = 20;  // the path and the call
constexpr int model = 21, last = 21;
}  // namespace connector_get
namespace connector_install_from_pypi {
constexpr int def = 24;
constexpr int params = 31, version = 33, index_url = 35;
constexpr int request = 37, last = 37;  // the path and the call
}  // namespace connector_install_from_pypi
namespace connector_install_from_local {
constexpr int def = 40, editable = 43;
constexpr int params = 46, editable_key = 48;
// The client call starts on line 49; its path argument stands on line 50
// and is joined before the call.
constexpr int request = 49, path = 50, last = 51;
}  // namespace connector_install_from_local
namespace connector_install {
constexpr int def = 55;
// The client call starts on line 57; its arguments, the path and the JSON
// body, stand on lines 58 and 59 and are made before the call.
constexpr int request = 57, path = 58, body = 59;
constexpr int model = 61, last = 61;
}  // namespace connector_install
namespace connector_update_from_pypi {
constexpr int def = 64;
constexpr int params = 70, index_url = 72;
constexpr int request = 74, last = 74;  // the path and the call
}  // namespace connector_update_from_pypi
namespace connector_update_from_local {
constexpr int def = 77;
// The client call starts on line 82; its arguments, the path and the query
// mapping, stand on lines 83 and 84 and are made before the call.
constexpr int request = 82, path = 83, params = 84, last = 84;
}  // namespace connector_update_from_local
namespace connector_uninstall {
constexpr int def = 88;
constexpr int request = 90, last = 90;  // the path and the call
}  // namespace connector_uninstall
}  // namespace lines

PyObject* connector_list(Call& call) {
  namespace line = lines::connector_list;
  enum { client };
  static Global connector_model{ConnectorRead};

  call.at(line::request);
  Ref path = join_path(connectors_head);
  if (!path) return nullptr;
  Ref response_data = frame::call_method(call[client], texts::get, path.get());
  if (!response_data) return nullptr;
  call.at(line::models);
  return frame::build_model_list(connector_model, response_data.get()).release();
}

PyObject* connector_get(Call& call) {
  namespace line = lines::connector_get;
  enum { client, name };
  static Global connector_model{ConnectorRead};

  call.at(line::request);
  Ref path = join_path(connector_head, segment(call[name]));
  if (!path) return nullptr;
  Ref response_data = frame::call_method(call[client], texts::get, path.get());
  if (!response_data) return nullptr;
  call.at(line::model);
  return frame::validate_model(connector_model, response_data.get()).release();
}

PyObject* connector_install_from_pypi(Call& call) {
  namespace line = lines::connector_install_from_pypi;
  enum { client, package_name, version, index_url };

  call.at(line::params);
  Ref params = frame::make_dict({{package_name_key, call[package_name]}});
  if (!params) return nullptr;
  call.at(line::version);
  if (!frame::dict_set_unless_none(params.get(), version_key, call[version])) return nullptr;
  call.at(line::index_url);
  if (!frame::dict_set_unless_none(params.get(), index_url_key, call[index_url])) return nullptr;
  call.at(line::request);
  Ref path = join_path(install_pypi_head);
  if (!path ||
      !frame::call_method(call[client], texts::post, path.get(), keywords::params, params.get())) {
    return nullptr;
  }
  return frame::none();
}

PyObject* connector_install_from_local(Call& call) {
  namespace line = lines::connector_install_from_local;
  enum { client, package_path, editable };

  call.at(line::params);
  Ref params = frame::make_dict({{package_path_key, call[package_path]}});
  if (!params) return nullptr;
  if (call[editable] == Py_True) {
    call.at(line::editable_key);
    if (!frame::dict_set(params.get(), editable_key, texts::true_text.get())) return nullptr;
  }
  call.at(line::path);
  Ref path = join_path(install_local_head);
  if (!path) return nullptr;
  call.at(line::request);
  if (!frame::call_method(call[client], texts::post, path.get(), keywords::params, params.get())) {
    return nullptr;
  }
  return frame::none();
}

PyObject* connector_install(Call& call) {
  namespace line = lines::connector_install;
  enum { client, package_path };
  static Global connector_model{ConnectorRead};

  call.at(line::path);
  Ref path = join_path(connectors_head);
  if (!path) return nullptr;
  call.at(line::body);
  Ref body = frame::make_dict({{package_path_key, call[package_path]}});
  if (!body) return nullptr;
  call.at(line::request);
  Ref response_data =
      frame::call_method(call[client], texts::post, path.get(), keywords::json, body.get());
  if (!response_data) return nullptr;
  call.at(line::model);
  return frame::validate_model(connector_model, response_data.get()).release();
}

PyObject* connector_update_from_pypi(Call& call) {
  namespace line = lines::connector_update_from_pypi;
  enum { client, package_name, index_url };

  call.at(line::params);
  Ref params = frame::make_dict({{package_name_key, call[package_name]}});
  if (!params) return nullptr;
  call.at(line::index_url);
  if (!frame::dict_set_unless_none(params.get(), index_url_key, call[index_url])) return nullptr;
  call.at(line::request);
  Ref path = join_path(update_pypi_head);
  if (!path ||
      !frame::call_method(call[client], texts::post, path.get(), keywords::params, params.get())) {
    return nullptr;
  }
  return frame::none();
}

PyObject* connector_update_from_local(Call& call) {
  namespace line = lines::connector_update_from_local;
  enum { client, package_path };

  call.at(line::path);
  Ref path = join_path(update_local_head);
  if (!path) return nullptr;
  call.at(line::params);
  Ref params = frame::make_dict({{package_path_key, call[package_path]}});
  if (!params) return nullptr;
  call.at(line::request);
  if (!frame::call_method(call[client], texts::post, path.get(), keywords::params, params.get())) {
    return nullptr;
  }
  return frame::none();
}

PyObject* connector_uninstall(Call& call) {
  namespace line = lines::connector_uninstall;
  enum { client, name };

  call.at(line::request);
  Ref path = join_path(connector_head, segment(call[name]));
  if (!path || !frame::call_method(call[client], texts::delete_, path.get())) return nullptr;
  return frame::none();
}

using frame::DefaultsAttribute;
using frame::false_default;
using frame::none_default;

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
        {"connector_list",
         lines::connector_list::def,
         lines::connector_list::last,
         "connector_list(client: LumaroHTTPClient) -> List[ConnectorRead]\n\n"
         "List all available connectors.",
         "List[ConnectorRead]",
         {{"client", "LumaroHTTPClient", Test::none}},
         {"response_data", "item"},
         DefaultsAttribute::none,
         connector_list},
        {"connector_get",
         lines::connector_get::def,
         lines::connector_get::last,
         "connector_get(client: LumaroHTTPClient, str name: str) -> ConnectorRead\n\n"
         "Get a connector by name.",
         "ConnectorRead",
         {{"client", "LumaroHTTPClient", Test::none}, {"name", "str", Test::exact_str}},
         {"response_data"},
         DefaultsAttribute::none,
         connector_get},
        {"connector_install_from_pypi",
         lines::connector_install_from_pypi::def,
         lines::connector_install_from_pypi::last,
         "connector_install_from_pypi(client: LumaroHTTPClient, str package_name: str, str "
         "version: Optional[str] = None, str index_url: Optional[str] = None) -> None\n\n"
         "Install a connector package from PyPI.",
         "None",
         {{"client", "LumaroHTTPClient", Test::none},
          {"package_name", "str", Test::exact_str},
          {"version", "Optional[str]", Test::optional_str, none_default},
          {"index_url", "Optional[str]", Test::optional_str, none_default}},
         {"params"},
         DefaultsAttribute::with_constants,
         connector_install_from_pypi},
        {"connector_install_from_local",
         lines::connector_install_from_local::def,
         lines::connector_install_from_local::last,
         "connector_install_from_local(client: LumaroHTTPClient, str package_path: str, bool "
         "editable: bool = False) -> None\n\nInstall a connector package from a local path.",
         "None",
         {{"client", "LumaroHTTPClient", Test::none},
          {"package_path", "str", Test::exact_str},
          {"editable", "bool", Test::truth, false_default,
           lines::connector_install_from_local::editable}},
         {"params"},
         DefaultsAttribute::by_def_statement,
         connector_install_from_local},
        {"connector_install",
         lines::connector_install::def,
         lines::connector_install::last,
         "connector_install(client: LumaroHTTPClient, str package_path: str) -> ConnectorRead\n\n"
         "Install a connector.",
         "ConnectorRead",
         {{"client", "LumaroHTTPClient", Test::none}, {"package_path", "str", Test::exact_str}},
         {"response_data"},
         DefaultsAttribute::none,
         connector_install},
        {"connector_update_from_pypi",
         lines::connector_update_from_pypi::def,
         lines::connector_update_from_pypi::last,
         "connector_update_from_pypi(client: LumaroHTTPClient, str package_name: str, str "
         "index_url: Optional[str] = None) -> None\n\nUpdate a connector package from PyPI.",
         "None",
         {{"client", "LumaroHTTPClient", Test::none},
          {"package_name", "str", Test::exact_str},
          {"index_url", "Optional[str]", Test::optional_str, none_default}},
         {"params"},
         DefaultsAttribute::with_constants,
         connector_update_from_pypi},
        {"connector_update_from_local",
         lines::connector_update_from_local::def,
         lines::connector_update_from_local::last,
         "connector_update_from_local(client: LumaroHTTPClient, str package_path: str) -> None\n\n"
         "Update a connector package from a local path.",
         "None",
         {{"client", "LumaroHTTPClient", Test::none}, {"package_path", "str", Test::exact_str}},
         {},
         DefaultsAttribute::none,
         connector_update_from_local},
        {"connector_uninstall",
         lines::connector_uninstall::def,
         lines::connector_uninstall::last,
         "connector_uninstall(client: LumaroHTTPClient, str name: str) -> None\n\n"
         "Uninstall a connector.",
         "None",
         {{"client", "LumaroHTTPClient", Test::none}, {"name", "str", Test::exact_str}},
         {},
         DefaultsAttribute::none,
         connector_uninstall},
    },
};

static_assert(frame::well_formed(connectors_definition),
              "a row disagrees with itself: a test with its annotation, a line, a default");

}  // namespace

PyMODINIT_FUNC PyInit_connectors(void) { return frame::initialise<connectors_definition>(); }
