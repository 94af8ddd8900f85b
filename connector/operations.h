#pragma once
// Operations: the builder of update operations for UPDATE and UPSERT.
//
//   Operations ops;
//   ops.Add(1, 5).Assign(2, "text");
//   auto req = NewUpdateRequest("users").Key({7}).Operations(&ops);
//
// Each builder call appends one Op and returns the builder. An Op is written
// as an array of three: the operator (str), the field number (signed
// integer, shortest form) and the argument (encoded generically). Splice is
// the exception: the database's splice takes a position, a length and the
// text to put in, so it is written as an array of five
// [":", field, position, length, text].
//
// Field numbers are passed through as given (negative numbers count from the
// end of the tuple on the server).
//
// Thread-safety: a plain value; not synchronised.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "msgpack/encoder.h"
#include "msgpack/value.h"

namespace gxr::korvel {

// One update operation.
struct Op {
  std::string Operator;  // "+", "-", "&", "|", "^", ":", "!", "#", "="
  int64_t Field = 0;     // the field number
  msgpack::Value Arg;    // the argument; the text to insert for a splice
  // Splice only (Operator ":"): where the cut starts and how many characters
  // it removes.
  int64_t SplicePosition = 0;
  int64_t SpliceLength = 0;
};

class Operations {
 public:
  Operations() = default;

  Operations& Add(int64_t field, msgpack::Value arg) { return Append("+", field, std::move(arg)); }
  Operations& Subtract(int64_t field, msgpack::Value arg) { return Append("-", field, std::move(arg)); }
  Operations& BitwiseAnd(int64_t field, msgpack::Value arg) { return Append("&", field, std::move(arg)); }
  Operations& BitwiseOr(int64_t field, msgpack::Value arg) { return Append("|", field, std::move(arg)); }
  Operations& BitwiseXor(int64_t field, msgpack::Value arg) { return Append("^", field, std::move(arg)); }
  // Replaces `length` characters of the text field from `position` with `text`.
  Operations& Splice(int64_t field, int64_t position, int64_t length, std::string text);
  Operations& Insert(int64_t field, msgpack::Value arg) { return Append("!", field, std::move(arg)); }
  // `arg` is the number of fields to delete.
  Operations& Delete(int64_t field, msgpack::Value arg) { return Append("#", field, std::move(arg)); }
  Operations& Assign(int64_t field, msgpack::Value arg) { return Append("=", field, std::move(arg)); }

  const std::vector<Op>& ops() const { return ops_; }
  bool empty() const { return ops_.empty(); }

  // Writes the array of operations. Fails only when an argument cannot be
  // encoded (an extension value refusing its payload).
  gxr::Status Encode(msgpack::Encoder& enc) const;

 private:
  Operations& Append(const char* op, int64_t field, msgpack::Value arg) {
    ops_.push_back(Op{op, field, std::move(arg)});
    return *this;
  }

  std::vector<Op> ops_;
};

}  // namespace gxr::korvel
