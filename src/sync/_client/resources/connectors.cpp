// lumaro_sdk.sync._client.resources.connectors: the connector endpoints.
//
// The module is its table (names, imports, one row per endpoint) and one
// short body per endpoint.  Each body step names its source line with
// call.at(); a failing step returns null and the frame adds the entry.
#include "frame.hpp"

namespace {

using frame::Call;
using frame::Global;
using frame::join_path;
using frame::Ref;
using frame::segment;
using frame::Text;
namespace texts = frame::texts;
namespace keywords = frame::keywords;

const Text connectors_path{"/sync/connectors"};
const Text connectors_path_slash{"/sync/connectors/"};
const Text install_pypi_path{"/sync/connectors/install/pypi"};
const Text install_local_path{"/sync/connectors/install/local"};
const Text update_pypi_path{"/sync/connectors/update/pypi"};
const Text update_local_path{"/sync/connectors/update/local"};
const Text ConnectorRead{"ConnectorRead"};
const Text package_name_key{"package_name"};
const Text package_path_key{"package_path"};
const Text version_key{"version"};
const Text index_url_key{"index_url"};
const Text editable_key{"editable"};

PyObject* connector_list(Call& call) {
  enum { client };
  static frame::PathHead path_head{connectors_path};
  static Global connector_model{ConnectorRead};

  call.at(14);
  Ref path = join_path(path_head);
  if (!path) return nullptr;
  Ref response_data = frame::call_method(call[client], texts::get, path.get());
  if (!response_data) return nullptr;
  call.at(15);
  return frame::build_model_list(connector_model, response_data.get()).release();
}

PyObject* connector_get(Call& call) {
  enum { client, name };
  static frame::PathHead path_head{connectors_path_slash};
  static Global connector_model{ConnectorRead};

  call.at(20);
  Ref path = join_path(path_head, segment(call[name]));
  if (!path) return nullptr;
  Ref response_data = frame::call_method(call[client], texts::get, path.get());
  if (!response_data) return nullptr;
  call.at(21);
  return frame::validate_model(connector_model, response_data.get()).release();
}

PyObject* connector_install_from_pypi(Call& call) {
  enum { client, package_name, version, index_url };
  static frame::PathHead path_head{install_pypi_path};

  call.at(31);
  Ref params = frame::make_dict({{package_name_key, call[package_name]}});
  if (!params) return nullptr;
  call.at(33);
  if (!frame::dict_set_unless_none(params.get(), version_key, call[version])) return nullptr;
  call.at(35);
  if (!frame::dict_set_unless_none(params.get(), index_url_key, call[index_url])) return nullptr;
  call.at(37);
  Ref path = join_path(path_head);
  if (!path ||
      !frame::call_method(call[client], texts::post, path.get(), keywords::params, params.get())) {
    return nullptr;
  }
  return frame::none();
}

PyObject* connector_install_from_local(Call& call) {
  enum { client, package_path, editable };
  static frame::PathHead path_head{install_local_path};

  call.at(46);
  Ref params = frame::make_dict({{package_path_key, call[package_path]}});
  if (!params) return nullptr;
  if (call[editable] == Py_True) {
    call.at(48);
    if (!frame::dict_set(params.get(), editable_key, texts::true_text.get())) return nullptr;
  }
  call.at(50);
  Ref path = join_path(path_head);
  if (!path) return nullptr;
  call.at(49);
  if (!frame::call_method(call[client], texts::post, path.get(), keywords::params, params.get())) {
    return nullptr;
  }
  return frame::none();
}

PyObject* connector_install(Call& call) {
  enum { client, package_path };
  static frame::PathHead path_head{connectors_path};
  static Global connector_model{ConnectorRead};

  call.at(58);
  Ref path = join_path(path_head);
  if (!path) return nullptr;
  call.at(59);
  Ref body = frame::make_dict({{package_path_key, call[package_path]}});
  if (!body) return nullptr;
  call.at(57);
  Ref response_data =
      frame::call_method(call[client], texts::post, path.get(), keywords::json, body.get());
  if (!response_data) return nullptr;
  call.at(61);
  return frame::validate_model(connector_model, response_data.get()).release();
}

PyObject* connector_update_from_pypi(Call& call) {
  enum { client, package_name, index_url };
  static frame::PathHead path_head{update_pypi_path};

  call.at(70);
  Ref params = frame::make_dict({{package_name_key, call[package_name]}});
  if (!params) return nullptr;
  call.at(72);
  if (!frame::dict_set_unless_none(params.get(), index_url_key, call[index_url])) return nullptr;
  call.at(74);
  Ref path = join_path(path_head);
  if (!path ||
      !frame::call_method(call[client], texts::post, path.get(), keywords::params, params.get())) {
    return nullptr;
  }
  return frame::none();
}

PyObject* connector_update_from_local(Call& call) {
  enum { client, package_path };
  static frame::PathHead path_head{update_local_path};

  call.at(83);
  Ref path = join_path(path_head);
  if (!path) return nullptr;
  call.at(84);
  Ref params = frame::make_dict({{package_path_key, call[package_path]}});
  if (!params) return nullptr;
  call.at(82);
  if (!frame::call_method(call[client], texts::post, path.get(), keywords::params, params.get())) {
    return nullptr;
  }
  return frame::none();
}

PyObject* connector_uninstall(Call& call) {
  enum { client, name };
  static frame::PathHead path_head{connectors_path_slash};

  call.at(90);
  Ref path = join_path(path_head, segment(call[name]));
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
         12,
         15,
         "connector_list(client: LumaroHTTPClient) -> List[ConnectorRead]\n\n"
         "List all available connectors.",
         "List[ConnectorRead]",
         {{"client", "LumaroHTTPClient"}},
         {"response_data", "item"},
         DefaultsAttribute::none,
         connector_list},
        {"connector_get",
         18,
         21,
         "connector_get(client: LumaroHTTPClient, str name: str) -> ConnectorRead\n\n"
         "Get a connector by name.",
         "ConnectorRead",
         {{"client", "LumaroHTTPClient"}, {"name", "str"}},
         {"response_data"},
         DefaultsAttribute::none,
         connector_get},
        {"connector_install_from_pypi",
         24,
         37,
         "connector_install_from_pypi(client: LumaroHTTPClient, str package_name: str, str "
         "version: Optional[str] = None, str index_url: Optional[str] = None) -> None\n\n"
         "Install a connector package from PyPI.",
         "None",
         {{"client", "LumaroHTTPClient"},
          {"package_name", "str"},
          {"version", "Optional[str]", none_default},
          {"index_url", "Optional[str]", none_default}},
         {"params"},
         DefaultsAttribute::with_constants,
         connector_install_from_pypi},
        {"connector_install_from_local",
         40,
         51,
         "connector_install_from_local(client: LumaroHTTPClient, str package_path: str, bool "
         "editable: bool = False) -> None\n\nInstall a connector package from a local path.",
         "None",
         {{"client", "LumaroHTTPClient"},
          {"package_path", "str"},
          {"editable", "bool", false_default, 43}},
         {"params"},
         DefaultsAttribute::by_def_statement,
         connector_install_from_local},
        {"connector_install",
         55,
         61,
         "connector_install(client: LumaroHTTPClient, str package_path: str) -> ConnectorRead\n\n"
         "Install a connector.",
         "ConnectorRead",
         {{"client", "LumaroHTTPClient"}, {"package_path", "str"}},
         {"response_data"},
         DefaultsAttribute::none,
         connector_install},
        {"connector_update_from_pypi",
         64,
         74,
         "connector_update_from_pypi(client: LumaroHTTPClient, str package_name: str, str "
         "index_url: Optional[str] = None) -> None\n\nUpdate a connector package from PyPI.",
         "None",
         {{"client", "LumaroHTTPClient"},
          {"package_name", "str"},
          {"index_url", "Optional[str]", none_default}},
         {"params"},
         DefaultsAttribute::with_constants,
         connector_update_from_pypi},
        {"connector_update_from_local",
         77,
         84,
         "connector_update_from_local(client: LumaroHTTPClient, str package_path: str) -> None\n\n"
         "Update a connector package from a local path.",
         "None",
         {{"client", "LumaroHTTPClient"}, {"package_path", "str"}},
         {},
         DefaultsAttribute::none,
         connector_update_from_local},
        {"connector_uninstall",
         88,
         90,
         "connector_uninstall(client: LumaroHTTPClient, str name: str) -> None\n\n"
         "Uninstall a connector.",
         "None",
         {{"client", "LumaroHTTPClient"}, {"name", "str"}},
         {},
         DefaultsAttribute::none,
         connector_uninstall},
    },
};

}  // namespace

frame::ModuleRecord frame::this_module{connectors_definition};

PyMODINIT_FUNC PyInit_connectors(void) { return frame::initialise(frame::this_module); }
