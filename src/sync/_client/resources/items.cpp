// lumaro_sdk.sync._client.resources.items: list, fetch, reset and
// prioritize sync items, report an error and fetch the error report.
#include "resource.hpp"

namespace {

using frame::Call;
using frame::Global;
using frame::join_path;
using frame::PathHead;
using frame::PathText;
using frame::Ref;
using frame::Test;
using frame::Text;
namespace texts = frame::texts;
namespace keywords = frame::keywords;

constexpr PathHead items_head{"/sync/items"};
constexpr PathHead item_head{"/sync/items/"};
constexpr PathText reset_tail{"/reset"};
constexpr PathText prioritize_tail{"/prioritize"};
constexpr PathText report_error_tail{"/report-error"};
constexpr PathText error_report_tail{"/error-report"};
const Text SyncItemRead{"SyncItemRead"};
const Text SyncItemReadSummary{"SyncItemReadSummary"};
const Text source_id_key{"source_id"};
const Text offset_key{"offset"};
const Text limit_key{"limit"};
const Text is_synchronized_key{"is_synchronized"};
const Text has_priority_key{"has_priority"};
const Text scope_identifier_key{"scope_identifier"};
const Text order_by_key{"order_by"};
const Text order_direction_key{"order_direction"};
const Text query_key{"query"};
const Text message_key{"message"};

// The source lines of each endpoint: its def statement, the lines of its
// conversions and of every step of its body.
namespace lines {
namespace sync_item_list {
constexpr int def = 13;
constexpr int source_id = 15, offset = 22, limit = 23;
constexpr int params = 27, is_synchronized = 32, has_priority = 34, scope_identifier = 36,
              order_by = 38, order_direction = 40, query = 42;
// The client call starts on line 44; its path argument stands on line 45
// and is joined before the call.
constexpr int request = 44, path = 45;
constexpr int models = 48, last = 48;
}  // namespace sync_item_list
namespace sync_item_get {
constexpr int def = 51, item_id = 51;
constexpr int request = 53;  // the path and the call
constexpr int model = 54, last = 54;
}  // namespace sync_item_get
namespace sync_item_reset {
constexpr int def = 57, sync_item_id = 57;
constexpr int request = 59, last = 59;
}  // namespace sync_item_reset
namespace sync_item_prioritize {
constexpr int def = 62, sync_item_id = 62;
constexpr int request = 64, last = 64;
}  // namespace sync_item_prioritize
namespace sync_item_report_error {
constexpr int def = 67, sync_item_id = 69;
// The client call starts on line 73; its arguments, the path and the JSON
// body, stand on lines 74 and 75 and are made before the call.
constexpr int request = 73, path = 74, body = 75, last = 75;
}  // namespace sync_item_report_error
namespace sync_item_get_error_report {
constexpr int def = 79, sync_item_id = 81;
// The client call starts on line 85; its arguments, the path and the query
// mapping, stand on lines 86 and 87 and are made before the call.
constexpr int request = 85, path = 86, params = 87;
constexpr int result = 89, last = 89;
}  // namespace sync_item_get_error_report
}  // namespace lines

PyObject* sync_item_list(Call& call) {
  namespace line = lines::sync_item_list;
  enum {
    client,
    source_id,
    query,
    is_synchronized,
    has_priority,
    scope_identifier,
    order_by,
    order_direction,
    offset,
    limit
  };
  static Global summary_model{SyncItemReadSummary};
  static frame::ParameterMapping list_params;

  call.at(line::params);
  Ref params = list_params.make(
      call, {{source_id_key, source_id}, {offset_key, offset}, {limit_key, limit}});
  if (!params) return nullptr;
  call.at(line::is_synchronized);
  if (!frame::dict_set_unless_none(params.get(), is_synchronized_key, call[is_synchronized]))
    return nullptr;
  call.at(line::has_priority);
  if (!frame::dict_set_unless_none(params.get(), has_priority_key, call[has_priority]))
    return nullptr;
  call.at(line::scope_identifier);
  if (!frame::dict_set_unless_none(params.get(), scope_identifier_key, call[scope_identifier]))
    return nullptr;
  call.at(line::order_by);
  if (!frame::dict_set_value_unless_none(params.get(), order_by_key, call[order_by]))
    return nullptr;
  call.at(line::order_direction);
  if (!frame::dict_set_value_unless_none(params.get(), order_direction_key, call[order_direction]))
    return nullptr;
  call.at(line::query);
  if (!frame::dict_set_unless_none(params.get(), query_key, call[query])) return nullptr;

  call.at(line::path);
  Ref path = join_path(items_head);
  if (!path) return nullptr;
  call.at(line::request);
  Ref response_data =
      frame::call_method(call[client], texts::get, path.get(), keywords::params, params.get());
  if (!response_data) return nullptr;
  call.at(line::models);
  return frame::build_model_list(summary_model, response_data.get()).release();
}

PyObject* sync_item_get(Call& call) {
  namespace line = lines::sync_item_get;
  enum { client, item_id };
  static Global item_model{SyncItemRead};

  call.at(line::request);
  Ref path = join_path(item_head, call[item_id]);
  if (!path) return nullptr;
  Ref response_data = frame::call_method(call[client], texts::get, path.get());
  if (!response_data) return nullptr;
  call.at(line::model);
  return frame::validate_model(item_model, response_data.get()).release();
}

PyObject* sync_item_reset(Call& call) {
  namespace line = lines::sync_item_reset;
  enum { client, sync_item_id };

  call.at(line::request);
  Ref path = join_path(item_head, call[sync_item_id], reset_tail);
  if (!path) return nullptr;
  if (!frame::call_method(call[client], texts::patch, path.get())) return nullptr;
  return frame::none();
}

PyObject* sync_item_prioritize(Call& call) {
  namespace line = lines::sync_item_prioritize;
  enum { client, sync_item_id };

  call.at(line::request);
  Ref path = join_path(item_head, call[sync_item_id], prioritize_tail);
  if (!path) return nullptr;
  if (!frame::call_method(call[client], texts::patch, path.get())) return nullptr;
  return frame::none();
}

PyObject* sync_item_report_error(Call& call) {
  namespace line = lines::sync_item_report_error;
  enum { client, sync_item_id, message };

  call.at(line::path);
  Ref path = join_path(item_head, call[sync_item_id], report_error_tail);
  if (!path) return nullptr;
  call.at(line::body);
  Ref body = frame::make_dict({{message_key, call[message]}});
  if (!body) return nullptr;
  call.at(line::request);
  if (!frame::call_method(call[client], texts::post, path.get(), keywords::json, body.get())) {
    return nullptr;
  }
  return frame::none();
}

PyObject* sync_item_get_error_report(Call& call) {
  namespace line = lines::sync_item_get_error_report;
  enum { client, sync_item_id, message };

  call.at(line::path);
  Ref path = join_path(item_head, call[sync_item_id], error_report_tail);
  if (!path) return nullptr;
  call.at(line::params);
  Ref params = frame::make_dict({{message_key, call[message]}});
  if (!params) return nullptr;
  call.at(line::request);
  Ref response_data =
      frame::call_method(call[client], texts::get, path.get(), keywords::params, params.get());
  if (!response_data) return nullptr;
  call.at(line::result);
  return frame::result_type_test_str(std::move(response_data));
}

using frame::DefaultsAttribute;
using frame::integer_default;
using frame::none_default;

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
        {"sync_item_list",
         lines::sync_item_list::def,
         lines::sync_item_list::last,
         "sync_item_list(client: LumaroHTTPClient, int source_id: int, str query: Optional[str] = "
         "None, bool is_synchronized: Optional[bool] = None, bool has_priority: Optional[bool] = "
         "None, str scope_identifier: Optional[str] = None, order_by: Optional[SyncItemSortKey] = "
         "None, order_direction: Optional[OrderDirection] = None, int offset: int = 0, int limit: "
         "int = 100) -> List[SyncItemReadSummary]\n\nList sync items for a source.",
         "List[SyncItemReadSummary]",
         {
             {"client", "LumaroHTTPClient", Test::none},
             {"source_id", "int", Test::coercing_int, frame::required,
              lines::sync_item_list::source_id},
             {"query", "Optional[str]", Test::optional_str, none_default},
             {"is_synchronized", "Optional[bool]", Test::optional_bool, none_default},
             {"has_priority", "Optional[bool]", Test::optional_bool, none_default},
             {"scope_identifier", "Optional[str]", Test::optional_str, none_default},
             {"order_by", "Optional[SyncItemSortKey]", Test::none, none_default},
             {"order_direction", "Optional[OrderDirection]", Test::none, none_default},
             {"offset", "int", Test::coercing_int, integer_default(0),
              lines::sync_item_list::offset},
             {"limit", "int", Test::coercing_int, integer_default(100),
              lines::sync_item_list::limit},
         },
         {"params", "response_data", "item"},
         DefaultsAttribute::with_constants,
         sync_item_list},
        {"sync_item_get",
         lines::sync_item_get::def,
         lines::sync_item_get::last,
         "sync_item_get(client: LumaroHTTPClient, int item_id: int) -> SyncItemRead\n\n"
         "Get a sync item by ID.",
         "SyncItemRead",
         {{"client", "LumaroHTTPClient", Test::none},
          {"item_id", "int", Test::coercing_int, frame::required, lines::sync_item_get::item_id}},
         {"response_data"},
         DefaultsAttribute::none,
         sync_item_get},
        {"sync_item_reset",
         lines::sync_item_reset::def,
         lines::sync_item_reset::last,
         "sync_item_reset(client: LumaroHTTPClient, int sync_item_id: int) -> None\n\n"
         "Reset a sync item by ID.",
         "None",
         {{"client", "LumaroHTTPClient", Test::none},
          {"sync_item_id", "int", Test::coercing_int, frame::required,
           lines::sync_item_reset::sync_item_id}},
         {},
         DefaultsAttribute::none,
         sync_item_reset},
        {"sync_item_prioritize",
         lines::sync_item_prioritize::def,
         lines::sync_item_prioritize::last,
         "sync_item_prioritize(client: LumaroHTTPClient, int sync_item_id: int) -> None\n\n"
         "Prioritize a sync item.",
         "None",
         {{"client", "LumaroHTTPClient", Test::none},
          {"sync_item_id", "int", Test::coercing_int, frame::required,
           lines::sync_item_prioritize::sync_item_id}},
         {},
         DefaultsAttribute::none,
         sync_item_prioritize},
        {"sync_item_report_error",
         lines::sync_item_report_error::def,
         lines::sync_item_report_error::last,
         "sync_item_report_error(client: LumaroHTTPClient, int sync_item_id: int, str message: "
         "str) -> None\n\nReport an error for a sync item.",
         "None",
         {{"client", "LumaroHTTPClient", Test::none},
          {"sync_item_id", "int", Test::coercing_int, frame::required,
           lines::sync_item_report_error::sync_item_id},
          {"message", "str", Test::exact_str}},
         {},
         DefaultsAttribute::none,
         sync_item_report_error},
        {"sync_item_get_error_report",
         lines::sync_item_get_error_report::def,
         lines::sync_item_get_error_report::last,
         "sync_item_get_error_report(client: LumaroHTTPClient, int sync_item_id: int, str "
         "message: str) -> str\n\nGet an error report for a sync item for manual sending.",
         "str",
         {{"client", "LumaroHTTPClient", Test::none},
          {"sync_item_id", "int", Test::coercing_int, frame::required,
           lines::sync_item_get_error_report::sync_item_id},
          {"message", "str", Test::exact_str}},
         {"response_data"},
         DefaultsAttribute::none,
         sync_item_get_error_report},
    },
};

static_assert(frame::well_formed(items_definition),
              "a row disagrees with itself: a test with its annotation, a line, a default");

}  // namespace

PyMODINIT_FUNC PyInit_items(void) { return frame::initialise<items_definition>(); }
