/*
 * Encodes and decodes the server's extended error stack, and builds the text and gxr::Error
 * wrappers of the three error kinds. Decode reads a map whose key 0 holds an array of entry maps,
 * collects the entries in wire order, then links each one to the next through prev, so the first
 * wire entry becomes the head. MarshalBoxError walks prev from the head and writes the same shape
 * back. DecodeBoxErrorPayload is the extension hook that re-enters Decode for stacks nested inside
 * fields, bounded by a per-thread counter. Error and ClientError only format text and choose a
 * canonical code.
 */
#include "connector/errors.h"

#include <cstdio>
#include <vector>

#include "msgpack/encoder.h"

namespace gxr::korvel {
namespace {

// Bounds on what a peer may send: entries of one stack (the chain is freed
// recursively) and stacks nested inside the fields of another.
constexpr size_t kMaxStackDepth = 1024;
constexpr int kMaxNestedStacks = 8;

std::string HexCode(uint64_t code) {
  char buf[32];
  // Lowercase hex with a "0x" prefix, for example 0x4003; 32 bytes hold any 64-bit value.
  std::snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(code));
  return buf;
}

gxr::Error DecodeError(std::string text) {
  // Every decode failure raised here has the invalid-argument code.
  return gxr::Error(Code::kInvalidArgument, std::move(text));
}

// One entry map: integer keys 0..6, others skipped.
Result<std::shared_ptr<BoxError>> DecodeEntry(msgpack::Decoder& dec) {
  auto e = std::make_shared<BoxError>();
  GXR_ASSIGN_OR_RETURN(uint32_t n, dec.ReadMapHeader());
  for (uint32_t i = 0; i < n; ++i) {
    GXR_ASSIGN_OR_RETURN(int64_t key, dec.ReadInt());
    switch (key) {
      case 0: {
        GXR_ASSIGN_OR_RETURN(e->type, dec.ReadStr());
        break;
      }
      case 1: {
        GXR_ASSIGN_OR_RETURN(e->file, dec.ReadStr());
        break;
      }
      case 2: {
        GXR_ASSIGN_OR_RETURN(e->line, dec.ReadUint());
        break;
      }
      case 3: {
        GXR_ASSIGN_OR_RETURN(e->msg, dec.ReadStr());
        break;
      }
      case 4: {
        GXR_ASSIGN_OR_RETURN(e->err_no, dec.ReadUint());
        break;
      }
      case 5: {
        GXR_ASSIGN_OR_RETURN(e->code, dec.ReadUint());
        break;
      }
      case 6: {
        GXR_ASSIGN_OR_RETURN(uint32_t m, dec.ReadMapHeader());
        BoxError::FieldList fields;
        fields.reserve(m);
        for (uint32_t j = 0; j < m; ++j) {
          GXR_ASSIGN_OR_RETURN(std::string k, dec.ReadStr());
          GXR_ASSIGN_OR_RETURN(msgpack::Value v, dec.ReadValue());
          fields.emplace_back(std::move(k), std::move(v));
        }
        e->fields = std::move(fields);
        break;
      }
      default:
        GXR_RETURN_IF_ERROR(dec.Skip());
    }
  }
  return e;
}

Status EncodeEntry(msgpack::Encoder& enc, const BoxError& e) {
  // Absent fields and empty fields are both written without key 6, giving a 6-key map.
  const bool with_fields = e.fields.has_value() && !e.fields->empty();
  enc.WriteMapHeader(with_fields ? 7 : 6);
  enc.WriteUint(0);
  enc.WriteStr(e.type);
  enc.WriteUint(1);
  enc.WriteStr(e.file);
  enc.WriteUint(2);
  // Integer fields are written as fixed-width uint64, whatever their value.
  enc.WriteUint64(e.line);
  enc.WriteUint(3);
  enc.WriteStr(e.msg);
  enc.WriteUint(4);
  enc.WriteUint64(e.err_no);
  enc.WriteUint(5);
  enc.WriteUint64(e.code);
  if (with_fields) {
    enc.WriteUint(6);
    enc.WriteMapHeader(static_cast<uint32_t>(e.fields->size()));
    for (const auto& [k, v] : *e.fields) {
      enc.WriteStr(k);
      GXR_RETURN_IF_ERROR(enc.WriteValue(v));
    }
  }
  return OkStatus();
}

}  // namespace

std::string BoxError::Text() const {
  std::string out;
  for (const BoxError* e = this; e != nullptr; e = e->prev.get()) {
    // Entries are joined with ": " from the head toward the oldest prev.
    if (e != this) out += ": ";
    out += e->msg + " (" + e->type + ", code " + HexCode(e->code) + "), see " + e->file + " line " +
           std::to_string(e->line);
  }
  return out;
}

int BoxError::Depth() const {
  int n = 0;
  // Never below 1, since the count includes this entry.
  for (const BoxError* e = this; e != nullptr; e = e->prev.get()) ++n;
  return n;
}

Result<std::shared_ptr<const BoxError>> BoxError::Decode(msgpack::Decoder& dec) {
  GXR_ASSIGN_OR_RETURN(uint32_t n, dec.ReadMapHeader());
  std::vector<std::shared_ptr<BoxError>> entries;
  for (uint32_t i = 0; i < n; ++i) {
    GXR_ASSIGN_OR_RETURN(int64_t key, dec.ReadInt());
    // Keys other than 0 are skipped. Several key-0 arrays are concatenated into one stack.
    if (key != 0) {
      GXR_RETURN_IF_ERROR(dec.Skip());
      continue;
    }
    GXR_ASSIGN_OR_RETURN(uint32_t m, dec.ReadArrayHeader());
    // The check runs before any entry is read and counts entries from earlier arrays too, so the
    // total across all arrays stays at or below kMaxStackDepth.
    if (entries.size() + m > kMaxStackDepth) {
      return DecodeError("msgpack: error stack of more than " + std::to_string(kMaxStackDepth) +
                         " entries");
    }
    for (uint32_t j = 0; j < m; ++j) {
      GXR_ASSIGN_OR_RETURN(std::shared_ptr<BoxError> e, DecodeEntry(dec));
      entries.push_back(std::move(e));
    }
  }
  // This also catches a map with no key 0 at all.
  if (entries.empty()) {
    return DecodeError("msgpack: unexpected empty BoxError stack on decode");
  }
  // Each entry's prev is set to the one after it, and the last keeps a null prev.
  for (size_t i = 0; i + 1 < entries.size(); ++i) entries[i]->prev = entries[i + 1];
  return std::shared_ptr<const BoxError>(entries.front());
}

Result<std::string> MarshalBoxError(const BoxError* entry) {
  if (entry == nullptr) {
    return gxr::Error(Code::kInvalidArgument, "msgpack: unexpected nil BoxError on encode");
  }
  std::string buf;
  msgpack::Encoder enc(buf);
  enc.WriteMapHeader(1);
  enc.WriteUint(0);
  // The array count and the loop below both walk the same prev chain, so the header matches the
  // number of entries written.
  enc.WriteArrayHeader(static_cast<uint32_t>(entry->Depth()));
  for (const BoxError* e = entry; e != nullptr; e = e->prev.get()) {
    GXR_RETURN_IF_ERROR(EncodeEntry(enc, *e));
  }
  return buf;
}

Result<std::string> BoxError::MarshalMsgpack() const { return MarshalBoxError(this); }

Status BoxError::UnmarshalMsgpack(std::string_view bytes) {
  msgpack::Decoder dec(bytes);
  // The stack is decoded into a separate object and copied only on success, which leaves *this
  // untouched on error. The head's prev chain is shared, not copied.
  GXR_ASSIGN_OR_RETURN(std::shared_ptr<const BoxError> first, Decode(dec));
  type = first->type;
  file = first->file;
  line = first->line;
  msg = first->msg;
  err_no = first->err_no;
  code = first->code;
  fields = first->fields;
  prev = first->prev;
  return OkStatus();
}

bool BoxError::Equals(const msgpack::ExtValue& other) const {
  // An ExtValue that is not a BoxError casts to null, the loop is skipped, and the result is
  // false.
  const auto* o = dynamic_cast<const BoxError*>(&other);
  const BoxError* e = this;
  for (; e != nullptr && o != nullptr; e = e->prev.get(), o = o->prev.get()) {
    // Reaching the same object means the two chains share the rest of their entries, so they are
    // equal from here on.
    if (e == o) return true;
    if (e->type != o->type || e->file != o->file || e->line != o->line || e->msg != o->msg ||
        e->err_no != o->err_no || e->code != o->code || e->fields != o->fields) {
      return false;
    }
  }
  return e == nullptr && o == nullptr;
}

Result<std::shared_ptr<const msgpack::ExtValue>> DecodeBoxErrorPayload(std::string_view payload) {
  // An entry's fields may hold another error stack as an extension value,
  // whose decoding comes back here with a fresh decoder: bound that
  // recursion, which the decoder's own depth limit cannot see.
  thread_local int nesting = 0;
  if (nesting >= kMaxNestedStacks) {
    return DecodeError("msgpack: error stacks nested deeper than " +
                       std::to_string(kMaxNestedStacks));
  }
  ++nesting;
  msgpack::Decoder dec(payload);
  Result<std::shared_ptr<const BoxError>> e = BoxError::Decode(dec);
  // The counter is lowered before the result is checked, so it is restored on failure as well as
  // success.
  --nesting;
  if (!e.ok()) return e.error();
  return std::shared_ptr<const msgpack::ExtValue>(std::move(e).value());
}

std::string Error::Text() const {
  // With an extended stack the text comes only from the stack; msg and code are then left out.
  if (extended_info != nullptr) return extended_info->Text();
  return msg + " (" + HexCode(code) + ")";
}

gxr::Error Error::Make(uint32_t code, std::string msg,
                       std::shared_ptr<const BoxError> extended_info) {
  // Server errors always carry the unknown canonical code; the server's number is found through
  // the detail.
  return gxr::Error(Code::kUnknown,
                    std::make_shared<const Error>(code, std::move(msg), std::move(extended_info)));
}

std::string ClientError::Text() const { return msg + " (" + HexCode(code) + ")"; }

bool ClientError::Temporary() const {
  // kErrConnectionClosed and kErrConnectionShutdown are not temporary.
  return code == kErrConnectionNotReady || code == kErrTimeouted || code == kErrRateLimited;
}

gxr::Error ClientError::Make(uint32_t code, std::string msg) {
  // Any client code other than the timeout and rate-limit codes maps to unavailable, for example
  // kErrConnectionClosed.
  gxr::Code canonical = gxr::Code::kUnavailable;
  if (code == kErrTimeouted) canonical = gxr::Code::kDeadlineExceeded;
  if (code == kErrRateLimited) canonical = gxr::Code::kResourceExhausted;
  return gxr::Error(canonical, std::make_shared<const ClientError>(code, std::move(msg)));
}

}  // namespace gxr::korvel
