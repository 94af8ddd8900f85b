/*
 * Builds and encodes the update operations of UPDATE and UPSERT: builder calls append Op values,
 * and Encode writes them as one array of per-operation arrays.
 */
#include "connector/operations.h"

namespace gxr::korvel {

Operations& Operations::Splice(int64_t field, int64_t position, int64_t length,
                               std::string text) {
  ops_.push_back(Op{":", field, msgpack::Value(std::move(text)), position, length});
  return *this;
}

gxr::Status Operations::Encode(msgpack::Encoder& enc) const {
  enc.WriteArrayHeader(static_cast<uint32_t>(ops_.size()));
  for (const Op& op : ops_) {
    const bool splice = op.Operator == ":";
    // Splice(2, 0, 3, "ab") is written as [":", 2, 0, 3, "ab"]; Add(1, 5) is written as ["+", 1,
    // 5].
    enc.WriteArrayHeader(splice ? 5 : 3);
    enc.WriteStr(op.Operator);
    enc.WriteInt(op.Field);
    if (splice) {
      enc.WriteInt(op.SplicePosition);
      enc.WriteInt(op.SpliceLength);
    }
    GXR_RETURN_IF_ERROR(enc.WriteValue(op.Arg));
  }
  return OkStatus();
}

}  // namespace gxr::korvel
