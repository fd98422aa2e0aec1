// lumaro_sdk.sync._client.resources.items: the sync item endpoints.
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
using frame::Text;
namespace texts = frame::texts;
namespace keywords = frame::keywords;

const Text items_path{"/sync/items"};
const Text items_path_slash{"/sync/items/"};
const Text reset_tail{"/reset"};
const Text prioritize_tail{"/prioritize"};
const Text report_error_tail{"/report-error"};
const Text error_report_tail{"/error-report"};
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

PyObject* sync_item_list(Call& call) {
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
  static frame::PathHead path_head{items_path};
  static Global summary_model{SyncItemReadSummary};

  call.at(27);
  Ref params = frame::make_dict(
      {{source_id_key, call[source_id]}, {offset_key, call[offset]}, {limit_key, call[limit]}});
  if (!params) return nullptr;
  call.at(32);
  if (!frame::dict_set_unless_none(params.get(), is_synchronized_key, call[is_synchronized]))
    return nullptr;
  call.at(34);
  if (!frame::dict_set_unless_none(params.get(), has_priority_key, call[has_priority]))
    return nullptr;
  call.at(36);
  if (!frame::dict_set_unless_none(params.get(), scope_identifier_key, call[scope_identifier]))
    return nullptr;
  call.at(38);
  if (!frame::dict_set_value_unless_none(params.get(), order_by_key, call[order_by]))
    return nullptr;
  call.at(40);
  if (!frame::dict_set_value_unless_none(params.get(), order_direction_key, call[order_direction]))
    return nullptr;
  call.at(42);
  if (!frame::dict_set_unless_none(params.get(), query_key, call[query])) return nullptr;

  call.at(45);
  Ref path = join_path(path_head);
  if (!path) return nullptr;
  call.at(44);
  Ref response_data =
      frame::call_method(call[client], texts::get, path.get(), keywords::params, params.get());
  if (!response_data) return nullptr;
  call.at(48);
  return frame::build_model_list(summary_model, response_data.get()).release();
}

PyObject* sync_item_get(Call& call) {
  enum { client, item_id };
  static frame::PathHead path_head{items_path_slash};
  static Global item_model{SyncItemRead};

  call.at(53);
  Ref path = join_path(path_head, call[item_id]);
  if (!path) return nullptr;
  Ref response_data = frame::call_method(call[client], texts::get, path.get());
  if (!response_data) return nullptr;
  call.at(54);
  return frame::validate_model(item_model, response_data.get()).release();
}

PyObject* sync_item_reset(Call& call) {
  enum { client, sync_item_id };
  static frame::PathHead path_head{items_path_slash};

  call.at(59);
  Ref path = join_path(path_head, call[sync_item_id], reset_tail);
  if (!path) return nullptr;
  if (!frame::call_method(call[client], texts::patch, path.get())) return nullptr;
  return frame::none();
}

PyObject* sync_item_prioritize(Call& call) {
  enum { client, sync_item_id };
  static frame::PathHead path_head{items_path_slash};

  call.at(64);
  Ref path = join_path(path_head, call[sync_item_id], prioritize_tail);
  if (!path) return nullptr;
  if (!frame::call_method(call[client], texts::patch, path.get())) return nullptr;
  return frame::none();
}

PyObject* sync_item_report_error(Call& call) {
  enum { client, sync_item_id, message };
  static frame::PathHead path_head{items_path_slash};

  call.at(74);
  Ref path = join_path(path_head, call[sync_item_id], report_error_tail);
  if (!path) return nullptr;
  call.at(75);
  Ref body = frame::make_dict({{message_key, call[message]}});
  if (!body) return nullptr;
  call.at(73);
  if (!frame::call_method(call[client], texts::post, path.get(), keywords::json, body.get())) {
    return nullptr;
  }
  return frame::none();
}

PyObject* sync_item_get_error_report(Call& call) {
  enum { client, sync_item_id, message };
  static frame::PathHead path_head{items_path_slash};

  call.at(86);
  Ref path = join_path(path_head, call[sync_item_id], error_report_tail);
  if (!path) return nullptr;
  call.at(87);
  Ref params = frame::make_dict({{message_key, call[message]}});
  if (!params) return nullptr;
  call.at(85);
  Ref response_data =
      frame::call_method(call[client], texts::get, path.get(), keywords::params, params.get());
  if (!response_data) return nullptr;
  call.at(89);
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
         13,
         48,
         "sync_item_list(client: LumaroHTTPClient, int source_id: int, str query: Optional[str] = "
         "None, bool is_synchronized: Optional[bool] = None, bool has_priority: Optional[bool] = "
         "None, str scope_identifier: Optional[str] = None, order_by: Optional[SyncItemSortKey] = "
         "None, order_direction: Optional[OrderDirection] = None, int offset: int = 0, int limit: "
         "int = 100) -> List[SyncItemReadSummary]\n\nList sync items for a source.",
         "List[SyncItemReadSummary]",
         {
             {"client", "LumaroHTTPClient"},
             {"source_id", "int", frame::required, 15},
             {"query", "Optional[str]", none_default},
             {"is_synchronized", "Optional[bool]", none_default},
             {"has_priority", "Optional[bool]", none_default},
             {"scope_identifier", "Optional[str]", none_default},
             {"order_by", "Optional[SyncItemSortKey]", none_default},
             {"order_direction", "Optional[OrderDirection]", none_default},
             {"offset", "int", integer_default(0), 22},
             {"limit", "int", integer_default(100), 23},
         },
         {"params", "response_data", "item"},
         DefaultsAttribute::with_constants,
         sync_item_list},
        {"sync_item_get",
         51,
         54,
         "sync_item_get(client: LumaroHTTPClient, int item_id: int) -> SyncItemRead\n\n"
         "Get a sync item by ID.",
         "SyncItemRead",
         {{"client", "LumaroHTTPClient"}, {"item_id", "int", frame::required, 51}},
         {"response_data"},
         DefaultsAttribute::none,
         sync_item_get},
        {"sync_item_reset",
         57,
         59,
         "sync_item_reset(client: LumaroHTTPClient, int sync_item_id: int) -> None\n\n"
         "Reset a sync item by ID.",
         "None",
         {{"client", "LumaroHTTPClient"}, {"sync_item_id", "int", frame::required, 57}},
         {},
         DefaultsAttribute::none,
         sync_item_reset},
        {"sync_item_prioritize",
         62,
         64,
         "sync_item_prioritize(client: LumaroHTTPClient, int sync_item_id: int) -> None\n\n"
         "Prioritize a sync item.",
         "None",
         {{"client", "LumaroHTTPClient"}, {"sync_item_id", "int", frame::required, 62}},
         {},
         DefaultsAttribute::none,
         sync_item_prioritize},
        {"sync_item_report_error",
         67,
         75,
         "sync_item_report_error(client: LumaroHTTPClient, int sync_item_id: int, str message: "
         "str) -> None\n\nReport an error for a sync item.",
         "None",
         {{"client", "LumaroHTTPClient"},
          {"sync_item_id", "int", frame::required, 69},
          {"message", "str"}},
         {},
         DefaultsAttribute::none,
         sync_item_report_error},
        {"sync_item_get_error_report",
         79,
         89,
         "sync_item_get_error_report(client: LumaroHTTPClient, int sync_item_id: int, str "
         "message: str) -> str\n\nGet an error report for a sync item for manual sending.",
         "str",
         {{"client", "LumaroHTTPClient"},
          {"sync_item_id", "int", frame::required, 81},
          {"message", "str"}},
         {"response_data"},
         DefaultsAttribute::none,
         sync_item_get_error_report},
    },
};

}  // namespace

frame::ModuleRecord frame::this_module{items_definition};

PyMODINIT_FUNC PyInit_items(void) { return frame::initialise(frame::this_module); }
