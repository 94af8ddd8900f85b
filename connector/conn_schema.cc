// Schema load of a Connection: the system views of spaces (281) and indexes
// (289), read page by page so that no row is silently left out.
#include <atomic>
#include <optional>
#include <vector>

#include "connector/connection.h"
#include "connector/requests.h"
#include "connector/schema.h"

namespace gxr::korvel {
namespace {

constexpr uint32_t kSpacesView = 281;
constexpr uint32_t kIndexesView = 289;
constexpr uint32_t kIteratorAll = 2;
constexpr uint32_t kIteratorGt = 6;

std::atomic<uint32_t> g_schema_page_size{10000};

// Reads every row of `view` in primary-key order, `page` rows per select,
// continuing after the key of the last row of each full page.
template <class Row, class Decode, class KeyOf>
Status SelectAll(Connection& conn, uint32_t view, uint32_t page, Decode decode, KeyOf key_of,
                 std::vector<Row>& out) {
  std::optional<std::vector<uint64_t>> after;
  for (;;) {
    auto req = NewSelectRequest(view).Index(0).Offset(0).Limit(page);
    if (after) {
      msgpack::Value::Array key;
      for (uint64_t part : *after) key.emplace_back(part);
      req.Iterator(kIteratorGt).Key(Payload(std::move(key)));
    } else {
      req.Iterator(kIteratorAll).Key(Payload());
    }
    std::vector<Row> rows;
    Status st = conn.Do(req)->GetTyped([&](msgpack::Decoder& dec) -> Status {
      GXR_ASSIGN_OR_RETURN(rows, decode(dec));
      return OkStatus();
    });
    if (!st.ok()) return st;
    const size_t n = rows.size();
    for (auto& r : rows) out.push_back(std::move(r));
    if (n < page) return OkStatus();
    std::vector<uint64_t> next = key_of(out.back());
    if (after && !(*after < next)) {
      // A server that ignores the iterator would hand the same page back
      // for ever; refuse rather than loop or load a partial schema.
      return gxr::Error(Code::kDataLoss, "schema load: view " + std::to_string(view) +
                                             " did not advance past its last row");
    }
    after = std::move(next);
  }
}

}  // namespace

void Connection::SetSchemaPageSizeForTest(uint32_t n) { g_schema_page_size.store(n); }

Status Connection::LoadSchema() {
  const uint32_t page = g_schema_page_size.load();
  std::vector<Space> spaces;
  std::vector<Index> indexes;
  GXR_RETURN_IF_ERROR(SelectAll<Space>(
      *this, kSpacesView, page, [](msgpack::Decoder& d) { return DecodeSpaces(d); },
      [](const Space& s) { return std::vector<uint64_t>{s.id}; }, spaces));
  GXR_RETURN_IF_ERROR(SelectAll<Index>(
      *this, kIndexesView, page, [](msgpack::Decoder& d) { return DecodeIndexes(d); },
      [](const Index& i) {
        return std::vector<uint64_t>{i.space_id, i.id};
      },
      indexes));
  GXR_ASSIGN_OR_RETURN(std::shared_ptr<const Schema> schema, Schema::Build(std::move(spaces), std::move(indexes)));
  OverrideSchema(std::move(schema));
  return OkStatus();
}

}  // namespace gxr::korvel
