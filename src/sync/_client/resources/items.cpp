// lumaro_sdk.sync._client.resources.items: list, fetch, reset and
// prioritize sync items, report an error and fetch the error report.
#include "resource.hpp"

namespace {

using frame::Call;
using frame::DefLayout;
using frame::Endpoint;
using frame::Global;
using frame::index_of;
using frame::integer_default;
using frame::join_path;
using frame::line_of;
using frame::none_default;
using frame::Parameter;
using frame::PathHead;
using frame::PathText;
using frame::Ref;
using frame::Text;
namespace texts = frame::texts;
namespace keywords = frame::keywords;

// The heads hold only the part after "/api/{API_VERSION}", which stands in front of it in the
// Python sources below. This one has no closing slash, because the list call adds nothing after
// it.
constexpr PathHead items_head{"/sync/items"};
// Ends in a slash so that the id can follow directly, and the tails start with one for the same
// reason: id 7 with reset_tail gives "/sync/items/7/reset" after the version.
constexpr PathHead item_head{"/sync/items/"};
constexpr PathText reset_tail{"/reset"};
constexpr PathText prioritize_tail{"/prioritize"};
constexpr PathText report_error_tail{"/report-error"};
constexpr PathText error_report_tail{"/error-report"};
// The bodies look the model classes up by these names, so they must match the names that
// items_definition imports from the schemas module.
const Text SyncItemRead{"SyncItemRead"};
const Text SyncItemReadSummary{"SyncItemReadSummary"};

// Shared by the six rows, and first in each of them, so index_of(row, "client") comes to 0 in each
// body.
constexpr Parameter client_parameter{"client", "LumaroHTTPClient"};

// Each endpoint: its row, with the source of its body; its body, which
// finds the parameters by name in the row and the lines of its steps in its
// source.

namespace sync_item_list {
// Declared ahead of the row because the row stores its address, while the definition has to come
// after the row and the line constants it reads.
PyObject* body(Call& call);
// The body depends on this row in two ways: index_of searches the parameter names, and line_of
// searches the source text. Renaming a parameter or rewording a source line therefore means
// changing the matching search below. The names after the result type are the locals of the Python
// source.
constexpr Endpoint row{
    "sync_item_list",
    DefLayout::a_line_per_parameter,
    "List sync items for a source.",
    {
        client_parameter,
        {"source_id", "int"},
        {"query", "Optional[str]", none_default},
        {"is_synchronized", "Optional[bool]", none_default},
        {"has_priority", "Optional[bool]", none_default},
        {"scope_identifier", "Optional[str]", none_default},
        {"order_by", "Optional[SyncItemSortKey]", none_default},
        {"order_direction", "Optional[OrderDirection]", none_default},
        {"offset", "int", integer_default(0)},
        {"limit", "int", integer_default(100)},
    },
    "List[SyncItemReadSummary]",
    {"params", "response_data", "item"},
    R"(

    params: Dict[str, Any] = {"source_id": source_id,
                              "offset": offset,
                              "limit": limit}

    if is_synchronized is not None:
        params["is_synchronized"] = is_synchronized
    if has_priority is not None:
        params["has_priority"] = has_priority
    if scope_identifier is not None:
        params["scope_identifier"] = scope_identifier
    if order_by is not None:
        params["order_by"] = order_by.value
    if order_direction is not None:
        params["order_direction"] = order_direction.value
    if query is not None:
        params["query"] = query

    response_data = client.get(
        f"/api/{API_VERSION}/sync/items",
        params=params,
    )
    return [SyncItemReadSummary.model_validate(item) for item in response_data]
)",
    body,
};
namespace line {
// The fragments are chosen to meet the assignment and not the test above it: params["query"] with
// its bracket and quotes stands only on the line that stores the value, while "if query is not
// None" lacks it.
constexpr int params = line_of(row, "params: Dict"),
              is_synchronized = line_of(row, "params[\"is_synchronized\"]"),
              has_priority = line_of(row, "params[\"has_priority\"]"),
              scope_identifier = line_of(row, "params[\"scope_identifier\"]"),
              order_by = line_of(row, "params[\"order_by\"]"),
              order_direction = line_of(row, "params[\"order_direction\"]"),
              query = line_of(row, "params[\"query\"]");
// The client call starts on its line; its path argument stands on the next
// and is joined before the call.
constexpr int request = line_of(row, "client.get("), path = line_of(row, "API_VERSION");
constexpr int models = line_of(row, "model_validate(");
}  // namespace line
}  // namespace sync_item_list

// Builds the query mapping, joins the path, calls client.get and turns the response into a list of
// models. Keys go in by the order of the Python source, not of the parameters, so query comes last
// although it is the second endpoint parameter after client. With source_id 5, query "a" and the
// rest left to their defaults, the mapping is source_id 5, offset 0, limit 100, query "a".
PyObject* sync_item_list::body(Call& call) {
  constexpr int client = index_of(row, "client"), source_id = index_of(row, "source_id"),
                query = index_of(row, "query"), is_synchronized = index_of(row, "is_synchronized"),
                has_priority = index_of(row, "has_priority"),
                scope_identifier = index_of(row, "scope_identifier"),
                order_by = index_of(row, "order_by"),
                order_direction = index_of(row, "order_direction"),
                offset = index_of(row, "offset"), limit = index_of(row, "limit");
  // Both statics are set up on the first call and shared by later ones, so nothing that belongs to
  // a single call may be kept in them.
  static Global summary_model{SyncItemReadSummary};
  static frame::ParameterMapping list_params;

  call.at(line::params);
  // These three go in without a None test, as in the source's dict literal; offset and limit have
  // the integer defaults 0 and 100. Only indexes are passed, no keys, because each key in the
  // source is the parameter's own name.
  Ref params = list_params.make(call, {source_id, offset, limit});
  // No local of the Python source is bound yet, so there is nothing to hand to call.failure. Later
  // exits pass the locals bound by then, in the row's order: first params, then params and
  // response_data. The path is not among them, since the source never names it.
  if (!params) return nullptr;
  call.at(line::is_synchronized);
  // Only None leaves the key out. False is a real filter value and is sent, which is why this must
  // not become a truth test.
  if (!frame::dict_set_unless_none(params.get(), call.argument(is_synchronized)))
    return call.failure(params);
  call.at(line::has_priority);
  if (!frame::dict_set_unless_none(params.get(), call.argument(has_priority)))
    return call.failure(params);
  call.at(line::scope_identifier);
  if (!frame::dict_set_unless_none(params.get(), call.argument(scope_identifier)))
    return call.failure(params);
  call.at(line::order_by);
  // The source stores order_by.value, not the enum member, hence the other helper. Reading the
  // attribute can itself fail, for instance on a plain string, and that failure belongs to this
  // line.
  if (!frame::dict_set_value_unless_none(params.get(), call.argument(order_by)))
    return call.failure(params);
  call.at(line::order_direction);
  if (!frame::dict_set_value_unless_none(params.get(), call.argument(order_direction)))
    return call.failure(params);
  call.at(line::query);
  if (!frame::dict_set_unless_none(params.get(), call.argument(query))) return call.failure(params);

  // Python evaluates the arguments before it makes the call, so the path's line is set first and
  // the line of client.get( only once the path exists. Swapping them would put a failed join on
  // the wrong line.
  call.at(line::path);
  Ref path = join_path(items_head);
  if (!path) return call.failure(params);
  call.at(line::request);
  Ref response_data =
      frame::call_method(call[client], texts::get, path.get(), keywords::params, params.get());
  if (!response_data) return call.failure(params);
  // The call's arguments are released once it returns, as the interpreter's are.
  path.clear();
  call.at(line::models);
  // One model for each element of the response. The source does this in a comprehension, so a
  // single element that fails validation fails the whole call and no partial list is returned.
  Ref models = frame::build_model_list(summary_model, response_data.get());
  if (!models) return call.failure(params, response_data);
  // Gives the reference up to the caller; returning models.get() would leave a pointer whose
  // reference the Ref drops on the way out.
  return models.release();
}

namespace sync_item_get {
PyObject* body(Call& call);
constexpr Endpoint row{
    "sync_item_get",
    DefLayout::one_line,
    "Get a sync item by ID.",
    {client_parameter, {"item_id", "int"}},
    "SyncItemRead",
    {"response_data"},
    R"(
    response_data = client.get(f"/api/{API_VERSION}/sync/items/{item_id}")
    return SyncItemRead.model_validate(response_data)
)",
    body,
};
namespace line {
constexpr int request = line_of(row, "client.get(");  // the path and the call
constexpr int model = line_of(row, "model_validate(");
}  // namespace line
}  // namespace sync_item_get

// Fetches one item and validates the response as a single model. Id 42 gives the path ending
// "/sync/items/42", with no tail. The path and the call share a source line, so one call.at covers
// both.
PyObject* sync_item_get::body(Call& call) {
  constexpr int client = index_of(row, "client"), item_id = index_of(row, "item_id");
  static Global item_model{SyncItemRead};

  call.at(line::request);
  Ref path = join_path(item_head, call[item_id]);
  if (!path) return nullptr;
  Ref response_data = frame::call_method(call[client], texts::get, path.get());
  if (!response_data) return nullptr;
  // The call's arguments are released once it returns, as the interpreter's are.
  path.clear();
  call.at(line::model);
  Ref model = frame::validate_model(item_model, response_data.get());
  // response_data is bound by now, so it goes along with the failure; the two exits above come
  // before that and return a bare nullptr.
  if (!model) return call.failure(response_data);
  return model.release();
}

namespace sync_item_reset {
PyObject* body(Call& call);
constexpr Endpoint row{
    "sync_item_reset",
    DefLayout::one_line,
    "Reset a sync item by ID.",
    {client_parameter, {"sync_item_id", "int"}},
    "None",
    {},
    R"(
    client.patch(f"/api/{API_VERSION}/sync/items/{sync_item_id}/reset")
)",
    body,
};
namespace line {
constexpr int request = line_of(row, "client.patch(");  // the path and the call
}  // namespace line
}  // namespace sync_item_reset

// Sends a PATCH for its effect alone. The response is tested for failure and dropped at once, and
// the caller gets None. The source has no locals, so the failure exits are plain nullptr returns.
PyObject* sync_item_reset::body(Call& call) {
  constexpr int client = index_of(row, "client"), sync_item_id = index_of(row, "sync_item_id");

  call.at(line::request);
  Ref path = join_path(item_head, call[sync_item_id], reset_tail);
  if (!path) return nullptr;
  if (!frame::call_method(call[client], texts::patch, path.get())) return nullptr;
  return frame::none();
}

namespace sync_item_prioritize {
PyObject* body(Call& call);
constexpr Endpoint row{
    "sync_item_prioritize",
    DefLayout::one_line,
    "Prioritize a sync item.",
    {client_parameter, {"sync_item_id", "int"}},
    "None",
    {},
    R"(
    client.patch(f"/api/{API_VERSION}/sync/items/{sync_item_id}/prioritize")
)",
    body,
};
namespace line {
constexpr int request = line_of(row, "client.patch(");  // the path and the call
}  // namespace line
}  // namespace sync_item_prioritize

// Runs the same steps as the reset body; only the tail of the path differs.
PyObject* sync_item_prioritize::body(Call& call) {
  constexpr int client = index_of(row, "client"), sync_item_id = index_of(row, "sync_item_id");

  call.at(line::request);
  Ref path = join_path(item_head, call[sync_item_id], prioritize_tail);
  if (!path) return nullptr;
  if (!frame::call_method(call[client], texts::patch, path.get())) return nullptr;
  return frame::none();
}

namespace sync_item_report_error {
PyObject* body(Call& call);
constexpr Endpoint row{
    "sync_item_report_error",
    DefLayout::a_line_per_parameter,
    "Report an error for a sync item.",
    {client_parameter, {"sync_item_id", "int"}, {"message", "str"}},
    "None",
    {},
    R"(
    client.post(
        f"/api/{API_VERSION}/sync/items/{sync_item_id}/report-error",
        json={"message": message},
    )
)",
    body,
};
namespace line {
// The client call starts on its line; its arguments, the path and the JSON
// body, stand on the next two and are made before the call.
constexpr int request = line_of(row, "client.post("), path = line_of(row, "API_VERSION"),
              body = line_of(row, "json=");
}  // namespace line
}  // namespace sync_item_report_error

// Makes the path, then the JSON body, then the call, which is the order in which Python evaluates
// them, and sets the line before each step so that a failure is placed on the right one.
PyObject* sync_item_report_error::body(Call& call) {
  constexpr int client = index_of(row, "client"), sync_item_id = index_of(row, "sync_item_id"),
                message = index_of(row, "message");

  call.at(line::path);
  Ref path = join_path(item_head, call[sync_item_id], report_error_tail);
  if (!path) return nullptr;
  call.at(line::body);
  // Holds the single entry "message". No key is written here because call.argument is all that
  // make_dict receives, and the source's key equals the parameter's name; the two have to stay
  // equal.
  Ref body = frame::make_dict({call.argument(message)});
  if (!body) return nullptr;
  call.at(line::request);
  if (!frame::call_method(call[client], texts::post, path.get(), keywords::json, body.get())) {
    return nullptr;
  }
  return frame::none();
}

namespace sync_item_get_error_report {
PyObject* body(Call& call);
constexpr Endpoint row{
    "sync_item_get_error_report",
    DefLayout::a_line_per_parameter,
    "Get an error report for a sync item for manual sending.",
    {client_parameter, {"sync_item_id", "int"}, {"message", "str"}},
    "str",
    {"response_data"},
    R"(
    response_data = client.get(
        f"/api/{API_VERSION}/sync/items/{sync_item_id}/error-report",
        params={"message": message},
    )
    return response_data
)",
    body,
};
namespace line {
// The client call starts on its line; its arguments, the path and the query
// mapping, stand on the next two and are made before the call.
constexpr int request = line_of(row, "client.get("), path = line_of(row, "API_VERSION"),
              params = line_of(row, "params=");
constexpr int result = line_of(row, "return response_data");
}  // namespace line
}  // namespace sync_item_get_error_report

// Like the error-reporting body, but the message travels as a query mapping of a GET, and the
// response itself is the result, with no model built from it.
PyObject* sync_item_get_error_report::body(Call& call) {
  constexpr int client = index_of(row, "client"), sync_item_id = index_of(row, "sync_item_id"),
                message = index_of(row, "message");

  call.at(line::path);
  Ref path = join_path(item_head, call[sync_item_id], error_report_tail);
  if (!path) return nullptr;
  call.at(line::params);
  Ref params = frame::make_dict({call.argument(message)});
  if (!params) return nullptr;
  call.at(line::request);
  Ref response_data =
      frame::call_method(call[client], texts::get, path.get(), keywords::params, params.get());
  if (!response_data) return nullptr;
  // The call's arguments are released once it returns, as the interpreter's are.
  path.clear();
  // Cleared here, unlike in the list body: there params is a local of the source and lives until
  // the return, here it is only an unnamed argument of the call.
  params.clear();
  call.at(line::result);
  // The response comes from the client unvalidated, so it is tested against the row's result type,
  // str, before it is handed out. A failed test counts as a failure of the return line, with
  // response_data bound.
  if (!frame::result_type_test_str(response_data.get())) return call.failure(response_data);
  return response_data.release();
}

// An endpoint joins the module through its row's address in the last list, so a new namespace
// above also needs an entry here. Model names used by the bodies have to be among the imports.
constexpr frame::ModuleDefinition items_definition{
    "items",
    "Sync items resource endpoints.",
    "lumaro_sdk.sync._client.resources.items",
    "src/lumaro_sdk/sync/_client/resources/items",
    {
        {3, "typing", {"Any", "Dict", "List", "Optional"}},
        {5, "lumaro_sdk._client.client", {"LumaroHTTPClient"}},
        {7, "lumaro_sdk.sync._client.schemas", {"SyncItemRead", "SyncItemReadSummary"}},
        {8, "lumaro_sdk.sync._client.schemas.enums", {"OrderDirection", "SyncItemSortKey"}},
    },
    10,
    "v1",
    {
        &sync_item_list::row,
        &sync_item_get::row,
        &sync_item_reset::row,
        &sync_item_prioritize::row,
        &sync_item_report_error::row,
        &sync_item_get_error_report::row,
    },
};

}  // namespace

// The import system looks for PyInit_ followed by the last part of the module's name, so this
// suffix has to stay equal to "items". The definition is a template argument, which requires it to
// be a constant with static storage.
PyMODINIT_FUNC PyInit_items(void) { return frame::initialise<items_definition>(); }
