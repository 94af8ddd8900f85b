/*
 * Implements the single-row lookup by sending a one-row equality select and checking the answer's
 * shape before handing the row to the caller's decoder.
 */
#include "connector/connector.h"

namespace gxr::korvel {

Status Connector::GetTyped(SchemaRef space, SchemaRef index, Payload key, const DataDecoder& row) {
  constexpr uint32_t kIteratorEq = 0;
  return SelectAsync(std::move(space), std::move(index), 0, 1, kIteratorEq, std::move(key))
      ->GetTyped([&](msgpack::Decoder& dec) -> Status {
        // A nil body or an empty array means no match, so `row` is never called.
        if (dec.TryReadNil()) return OkStatus();
        GXR_ASSIGN_OR_RETURN(uint32_t n, dec.ReadArrayHeader());
        if (n == 0) return OkStatus();
        if (n > 1) {
          return gxr::Error(Code::kFailedPrecondition, "Korvel returns unexpected value for Select(limit=1)");
        }
        return row(dec);
      });
}

}  // namespace gxr::korvel
