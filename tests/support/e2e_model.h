#pragma once
// The expected state of a copied cluster: an in-memory model of spaces,
// their rows keyed by primary key, each row with its bucket id.
//
// The end-to-end tests keep one model beside the source's write-ahead log:
// every transaction the workload writes is applied to it too, so the final
// state the destination must reach is known without asking either program.
// The same model can replay a stream of changes (a test that reads the
// gateway's events applies them here and compares).
//
// Values are decoded from MessagePack (msgpack-cxx) into Value and encoded
// back exactly: a scalar decoded from bytes keeps them (a float32, an
// integer in a wider form than it needs, a decimal with its scale), maps
// keep their order. A value made here is encoded in one canonical form:
// integers in their smallest form (non-negative ones unsigned), every
// double as float64 (a whole-number double stays a double), except the
// result of arithmetic that a float32 holds exactly, which the server
// stores as a float32. Two values are equal when their bytes are, as a copy
// must keep every byte.
//
//   Model m({{512, "items", 0, 1, 2}});
//   m.Insert(512, Encode(tuple));
//   m.Update(512, 0, key, ops, 1);
//   m.Rows(512)  // {canonical key: tuple}
//
// Thread-safety: none; one thread uses a model at a time.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace gxr::testsupport {

struct Value {
  enum class Kind { kNil, kBool, kUint, kInt, kDouble, kStr, kBin, kExt, kArray, kMap };
  Kind kind = Kind::kNil;
  bool b = false;
  uint64_t u = 0;  // kUint
  int64_t i = 0;   // kInt: always negative
  double d = 0;
  std::string s;   // kStr, kBin, kExt (payload)
  int8_t ext = 0;  // kExt type
  // kArray: the elements; kMap: keys and values alternating.
  std::vector<Value> items;
  // A scalar's own bytes when it was decoded from bytes (empty otherwise,
  // and for arrays and maps); written in place of the canonical form.
  std::string raw;

  static Value Nil() { return {}; }
  static Value Bool(bool v);
  static Value Int(int64_t v);  // canonical: non-negative as kUint
  static Value Uint(uint64_t v);
  static Value Double(double v);
  static Value Str(std::string v);
  static Value Bin(std::string v);
  static Value Ext(int8_t type, std::string payload);
  static Value Array(std::vector<Value> items);
  static Value Map(std::vector<Value> keys_and_values);
};

// Canonical MessagePack bytes.
std::string Encode(const Value& v);
// The value of one MessagePack object; an error for bytes left over or
// malformed input.
Result<Value> Decode(std::string_view bytes);
// Readable text of a value, for failure messages.
std::string Text(const Value& v);
inline bool operator==(const Value& a, const Value& b) { return Encode(a) == Encode(b); }

// A space of the model: where its primary key, its unique secondary key (if
// any) and its bucket id are. Keys are single fields.
struct ModelSpace {
  uint32_t id = 0;
  std::string name;
  uint32_t pk_field = 0;
  std::optional<uint32_t> unique_field;  // index 1 when set
  uint32_t bucket_field = 1;
};

class Model {
 public:
  explicit Model(std::vector<ModelSpace> spaces);

  // The operations of a source's log, with encoded tuples, keys and
  // operation lists. `index` 0 is the primary key, 1 the unique secondary
  // one. Errors are what the database would refuse (a duplicate insert, a
  // failing update operation, an unknown space or index); the model is
  // unchanged then. An update or delete of a missing row changes nothing.
  Status Insert(uint32_t space, std::string_view tuple);
  Status Replace(uint32_t space, std::string_view tuple);
  Status Delete(uint32_t space, uint32_t index, std::string_view key);
  Status Update(uint32_t space, uint32_t index, std::string_view key, std::string_view ops, uint32_t base);
  Status Upsert(uint32_t space, std::string_view tuple, std::string_view ops, uint32_t base);
  Status Truncate(uint32_t space);

  bool Has(uint32_t space) const { return spaces_.count(space) != 0; }
  const ModelSpace& Space(uint32_t space) const;
  const std::vector<ModelSpace>& spaces() const { return defs_; }
  // {canonical primary key bytes: canonical tuple bytes}.
  std::map<std::string, std::string> Rows(uint32_t space) const;
  // The tuple with this primary key, if any.
  std::optional<Value> Get(uint32_t space, const Value& pk) const;
  // The bucket id of a tuple of `space`.
  uint64_t Bucket(uint32_t space, const Value& tuple) const;
  size_t Size() const;

  // Applies update operations to a tuple (field numbers from `base`).
  static Result<Value> ApplyOps(const Value& tuple, const Value& ops, uint32_t base);

 private:
  struct Data {
    ModelSpace def;
    std::map<std::string, Value> rows;         // canonical pk -> tuple
    std::map<std::string, std::string> uniq;   // canonical unique key -> pk
  };
  Result<Data*> Find(uint32_t space);
  Status Put(Data& d, const Value& tuple, bool must_be_new);
  void Erase(Data& d, const std::string& pk);

  std::vector<ModelSpace> defs_;
  std::map<uint32_t, Data> spaces_;
};

// The rows of several models (of disjoint keys) together:
// {space name: {canonical primary key: canonical tuple}}.
std::map<std::string, std::map<std::string, std::string>> Merged(const std::vector<Model>& models);

}  // namespace gxr::testsupport
