#include "src/internal/utils/num.h"

#include <fmt/format.h>

namespace gxr::utils {
namespace {

// The name of the value's type, as the error texts show it.
std::string_view TypeName(const msgpack::Value& v) {
  using K = msgpack::Value::Kind;
  switch (v.kind()) {
    case K::kNil: return "<nil>";
    case K::kBool: return "bool";
    case K::kFloat: return "float32";
    case K::kDouble: return "float64";
    case K::kStr: return "string";
    case K::kBin: return "[]uint8";
    case K::kArray: return "[]interface {}";
    case K::kMap: return "map[interface {}]interface {}";
    case K::kExt: return "extension";
    case K::kRawExt: return "extension";
    default: return "integer";
  }
}

// The 64 bits after widening with the value's own signedness.
std::optional<uint64_t> Bits64(const msgpack::Value& v) {
  if (!v.IsInteger()) return std::nullopt;
  if (v.IsSignedInteger()) return static_cast<uint64_t>(v.signed_bits());
  return v.unsigned_bits();
}

// The value's bits narrowed to T, or the error naming T ("uint32", ...).
template <class T>
Result<T> Convert(const msgpack::Value& value, std::string_view target) {
  auto bits = Bits64(value);
  if (!bits) {
    return Error(Code::kInvalidArgument, fmt::format("failed to convert num to {}: Unknown id type: {}", target,
                                                     TypeName(value)));
  }
  return static_cast<T>(*bits);
}

}  // namespace

Result<uint32_t> Num2uint32(const msgpack::Value& value) { return Convert<uint32_t>(value, "uint32"); }

Result<int32_t> Num2int32(const msgpack::Value& value) { return Convert<int32_t>(value, "int32"); }

Result<uint64_t> Num2uint64(const msgpack::Value& value) { return Convert<uint64_t>(value, "uint64"); }

}  // namespace gxr::utils
