/*
 * Encodes SqlBindings into the msgpack array that carries an SQL EXECUTE's parameters. Encode
 * dispatches on the stored form: a generic value goes through EncodeValue, while bind lists write
 * one element per bind, with named binds as one-entry maps built by WriteNamed. An Invalid form
 * returns its stored message. On any failure, the encoder's buffer is cut back to its size before
 * the call, so no partial array is left behind.
 */
#include "connector/sql_bind.h"

#include <type_traits>

namespace gxr::korvel {
namespace internal {

std::string LowerName(std::string_view name) {
  std::string out(name);
  // The char is cast to unsigned char first, because passing a negative char value to std::tolower
  // is undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace internal

namespace {

// Writes {key: value}. Unless `prefixed` is set, ":" is prepended, so key "id" becomes ":id".
gxr::Status WriteNamed(msgpack::Encoder& enc, std::string_view key, bool prefixed,
                       const msgpack::Value& value) {
  enc.WriteMapHeader(1);
  if (prefixed) {
    enc.WriteStr(key);
  } else {
    std::string k;
    k.reserve(key.size() + 1);
    k.push_back(':');
    k.append(key);
    enc.WriteStr(k);
  }
  return enc.WriteValue(value);
}

gxr::Status EncodeValue(msgpack::Encoder& enc, const msgpack::Value& v) {
  if (v.IsArray()) {
    // Positional bindings.
    enc.WriteArrayHeader(static_cast<uint32_t>(v.GetArray().size()));
    for (const msgpack::Value& e : v.GetArray()) GXR_RETURN_IF_ERROR(enc.WriteValue(e));
    return OkStatus();
  }
  if (v.IsMap()) {
    // All keys are checked in a first pass, so a bad key fails before any header is written.
    for (const auto& [k, e] : v.GetMap()) {
      if (!k.IsStr()) return gxr::Error(Code::kInvalidArgument, "failed to encode map: wrong format");
    }
    enc.WriteArrayHeader(static_cast<uint32_t>(v.GetMap().size()));
    for (const auto& [k, e] : v.GetMap()) {
      GXR_RETURN_IF_ERROR(WriteNamed(enc, k.GetString(), /*prefixed=*/false, e));
    }
    return OkStatus();
  }
  return gxr::Error(Code::kInvalidArgument,
                    "failed to encode SQL bindings: a value must be a list or a map");
}

}  // namespace

gxr::Status SqlBindings::Encode(msgpack::Encoder& enc) const {
  // The buffer size is recorded so that a failure anywhere below can truncate back to it.
  const size_t start = enc.buffer().size();
  gxr::Status s = std::visit(
      [&enc](const auto& b) -> gxr::Status {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, msgpack::Value>) {
          return EncodeValue(enc, b);
        } else if constexpr (std::is_same_v<B, std::vector<SqlBind>>) {
          enc.WriteArrayHeader(static_cast<uint32_t>(b.size()));
          for (const SqlBind& e : b) {
            if (const KeyValueBind* kv = e.named()) {
              GXR_RETURN_IF_ERROR(WriteNamed(enc, kv->Key, /*prefixed=*/false, kv->Value));
            } else {
              GXR_RETURN_IF_ERROR(enc.WriteValue(*e.positional()));
            }
          }
          return OkStatus();
        } else if constexpr (std::is_same_v<B, Named>) {
          enc.WriteArrayHeader(static_cast<uint32_t>(b.binds.size()));
          for (const KeyValueBind& kv : b.binds) {
            GXR_RETURN_IF_ERROR(WriteNamed(enc, kv.Key, b.prefixed, kv.Value));
          }
          return OkStatus();
        } else {
          // The Invalid form carries the mismatch message built by FromRecord.
          return gxr::Error(Code::kInvalidArgument, b.text);
        }
      },
      v_);
  if (!s.ok()) enc.buffer().resize(start);
  return s;
}

}  // namespace gxr::korvel
