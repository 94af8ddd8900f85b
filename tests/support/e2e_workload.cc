/*
 * Generates a seeded stream of source log rows for each replicaset and applies each row to that
 * replicaset's Model first, so the models always hold the state the log leads to. Next picks a
 * transaction size and calls Row once per row. Row draws a row kind and builds tuples with
 * ItemTuple, EventTuple and RandomValue, and update operations with ItemOps. It checks the row
 * against the model through Apply, which aborts on refusal, and returns the matching WalOp. Every
 * draw comes from the one rng_, so the same seed and the same call order give the same stream.
 * ReplayRow runs the other way: it decodes a logged row's body and applies it to a Model.
 */
#include "tests/support/e2e_workload.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <utility>

#include "tests/support/bxp_replication.h"

namespace gxr::testsupport {
namespace {

// Replicaset rs numbers its items rs * kIdStride + n with n from 1, so ids of different
// replicasets stay apart while n stays below the stride; SnapshotRows also uses the stride for its
// _audit ids.
constexpr uint64_t kIdStride = 1000000000;
constexpr uint32_t kItemFields = 7;  // id, bucket_id, key, num, flags, text, val

// Scrambles all 64 bits with xor-shift and multiply steps, so consecutive inputs land far apart;
// BucketOf and the bitwise update operands use it.
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// A key is the encoded one-element array of its part, the form Model's Delete and Update and the
// logged row bodies take.
std::string Key(const Value& part) { return Encode(Value::Array({part})); }

// Valid decimal payloads: scale, then packed decimal digits and the sign.
const std::vector<std::string> kDecimals = {
    std::string("\x02\x01\x23\x4c", 4),          // 12.34
    std::string("\x00\x1d", 2),                  // -1
    std::string("\x00\x0c", 2),                  // 0
    std::string("\x06\x31\x41\x59\x2c", 5),      // 3.141592
    std::string("\x01\x99\x99\x99\x9d", 5),      // -999999.9
    std::string("\x02\x15\x0c", 3),              // 1.50: trailing zeros are part of the value
    std::string("\x03\x02\x50\x0c", 4),          // 2.500
    std::string("\x02\x01\x0d", 3),              // -0.10
};

// Scalars in forms a client may write and a storage keeps as they are:
// float32, and integers wider than they need (signed forms included).
const std::vector<std::string> kExactForms = {
    std::string("\xca\x40\x20\x00\x00", 5),                      // float32 2.5
    std::string("\xca\x80\x00\x00\x00", 5),                      // float32 -0.0
    std::string("\xca\x50\x15\x02\xf9", 5),                      // float32 1e10
    std::string("\xcd\x00\x07", 3),                              // 7 as uint16
    std::string("\xce\x00\x00\x00\x2a", 5),                      // 42 as uint32
    std::string("\xcf\x00\x00\x00\x00\x00\x00\x00\x01", 9),      // 1 as uint64
    std::string("\xd0\x05", 2),                                  // 5 as int8
    std::string("\xd1\xff\xfe", 3),                              // -2 as int16
    std::string("\xd3\xff\xff\xff\xff\xff\xff\xff\xff", 9),      // -1 as int64
};

// The decode result is dereferenced unchecked, so each kExactForms entry must decode.
Value Exact(const std::string& bytes) { return *Decode(bytes); }

}  // namespace

Workload::Workload(WorkloadOptions options)
    : options_(options),
      max_rows_(std::max<size_t>(1, static_cast<size_t>(3000 * options.scale))),
      rng_(options.seed) {
  // One Model per replicaset over the same spaces; sides_ is indexed by rs in parallel with
  // models_.
  for (size_t rs = 0; rs < options_.replicasets; ++rs) models_.emplace_back(ModelSpaces());
  sides_.resize(options_.replicasets);
}

std::vector<testsupport::SpaceDef> Workload::SourceSpaces() {
  testsupport::SpaceDef items = testsupport::SimpleSpace(kItems, "items",
                                                 {{"id", "unsigned"},
                                                  {"bucket_id", "unsigned"},
                                                  {"key", "string"},
                                                  {"num", "number"},
                                                  {"flags", "unsigned"},
                                                  {"text", "string"},
                                                  {"val", "any"}});
  // Index 1 is unique over field 2 ("key"), which Row's delete by key relies on.
  items.indexes.push_back(IndexDef{1, "by_key", "TREE", true, {{2, "string"}}});
  auto events = [](uint32_t id, std::string name) {
    testsupport::SpaceDef s =
        testsupport::SimpleSpace(id, std::move(name),
                             {{"id", "string"}, {"bucket_id", "unsigned"}, {"payload", "any"}, {"blob", "varbinary"}});
    // Event primary keys are strings over field 0, replacing the part SimpleSpace gives.
    s.indexes[0].parts = {{0, "string"}};
    return s;
  };
  return {items,
          events(kEventsA, "events_a"),
          events(kEventsB, "events_b"),
          testsupport::SimpleSpace(kAudit, "_audit", {{"id", "unsigned"}}),
          testsupport::SimpleSpace(kQvxTmp, "qvx_tmp", {{"id", "unsigned"}}),
          testsupport::TruncateSpaceDef()};
}

std::vector<ModelSpace> Workload::ModelSpaces() {
  // _audit, qvx_tmp and the truncate space are absent here, so the models hold no rows of them and
  // ReplayRow skips their rows.
  return {{kItems, "items", 0, 2, 1}, {kEventsA, "events_a", 0, std::nullopt, 1},
          {kEventsB, "events_b", 0, std::nullopt, 1}};
}

uint64_t Workload::BucketOf(const std::string& pk_bytes) const {
  // Each key byte is xored in and followed by a multiply; Mix then spreads the result. The bucket
  // depends only on the primary key bytes, so an update never moves a row.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : pk_bytes) h = (h ^ c) * 1099511628211ull;
  // The result is in 1..bucket_count: with 30 buckets, Mix(h) % 30 is 0..29, and the +1 makes it
  // 1..30.
  return 1 + Mix(h) % options_.bucket_count;
}

void Workload::Apply(size_t rs, const Status& st) {
  // A row the model refuses would not be in a real source's log: the
  // generator is broken, and every result after it would be meaningless.
  if (!st.ok()) {
    std::cerr << "workload (seed " << options_.seed << ", replicaset " << rs
              << ") made an invalid row: " << st.error().ToString() << std::endl;
    std::abort();
  }
}

Value Workload::RandomValue(int depth) {
  // Draws from 17 cases when depth > 1, which leaves out cases 17 and the default (array and map).
  // A top-level value can therefore nest containers at most two levels deep.
  switch (Pick(depth > 1 ? 17 : 19)) {
    case 0: return Value::Nil();
    case 1: return Value::Bool(Pick(2) == 0);
    case 2: {
      static const int64_t kSigned[] = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), -1,
                                        0, std::numeric_limits<int32_t>::min()};
      return Value::Int(kSigned[Pick(5)]);
    }
    // Unsigned values only above the int64 range, so they can't be held as signed.
    case 3: return Value::Uint(Pick(2) == 0 ? std::numeric_limits<uint64_t>::max() : (uint64_t(1) << 63));
    // Uniform over -1000000..1000000.
    case 4: return Value::Int(static_cast<int64_t>(Pick(2000001)) - 1000000);
    case 5: {
      static const double kWhole[] = {0.0, 2.0, -7.0, 1e15, 9007199254740992.0};
      return Value::Double(kWhole[Pick(5)]);
    }
    case 6: {
      static const double kOther[] = {0.5, -3.25, 1e-300, 1.7976931348623157e308, 0.1};
      return Value::Double(kOther[Pick(5)]);
    }
    case 7: return Value::Ext(1, kDecimals[Pick(kDecimals.size())]);
    case 8: {
      std::string u(16, '\0');
      for (char& c : u) c = static_cast<char>(Pick(256));
      // Forces the version nibble to 4 and the top variant bits to 10, as in a random UUID.
      u[6] = static_cast<char>((u[6] & 0x0f) | 0x40);
      u[8] = static_cast<char>((u[8] & 0x3f) | 0x80);
      return Value::Ext(2, u);
    }
    case 9: {
      // 0..19 bytes, so an empty binary can occur; case 16 gives 1..8 bytes and never empty.
      std::string b(Pick(20), '\0');
      for (char& c : b) c = static_cast<char>(Pick(256));
      return Value::Bin(b);
    }
    case 10:
    // Two cases map here, which makes short strings twice as likely as any single other case.
    case 11: return Value::Str("s" + std::to_string(Pick(100000)));
    case 12: return Value::Str("");
    case 13: return Value::Array({});
    case 14:
    case 15: return Exact(kExactForms[Pick(kExactForms.size())]);
    case 16: {
      std::string b(1 + Pick(8), '\0');
      for (char& c : b) c = static_cast<char>(Pick(256));
      return Value::Bin(b);
    }
    case 17: {
      std::vector<Value> items;
      for (uint64_t k = Pick(4); k > 0; --k) items.push_back(RandomValue(depth + 1));
      return Value::Array(std::move(items));
    }
    default: {
      // Keys in no sorted order: a map keeps the order it was written in.
      std::vector<uint64_t> keys;
      // Keys are k1..kn for n in 0..4, so they are distinct and the map may be empty.
      for (uint64_t k = Pick(5); k > 0; --k) keys.push_back(k);
      // The shuffle draws from rng_, so the written key order stays deterministic.
      std::shuffle(keys.begin(), keys.end(), rng_);
      std::vector<Value> kv;
      for (uint64_t k : keys) {
        kv.push_back(Value::Str("k" + std::to_string(k)));
        kv.push_back(RandomValue(depth + 1));
      }
      return Value::Map(std::move(kv));
    }
  }
}

Value Workload::ItemTuple(size_t /*rs*/, uint64_t id) {
  Value pk = Value::Uint(id);
  // Fields follow the items format: id, bucket from the encoded id, a key unique per id, num in
  // -1000..1000, 16-bit flags, text and a random val.
  Value t = Value::Array({pk, Value::Uint(BucketOf(Encode(pk))), Value::Str("key-" + std::to_string(id)),
                          Value::Int(static_cast<int64_t>(Pick(2001)) - 1000), Value::Uint(Pick(1u << 16)),
                          Value::Str("t" + std::to_string(Pick(1000))), RandomValue()});
  // Some tuples are longer than their format.
  for (uint64_t extra = Pick(4) == 0 ? 1 + Pick(2) : 0; extra > 0; --extra) t.items.push_back(RandomValue());
  return t;
}

Value Workload::EventTuple(const std::string& key) {
  Value pk = Value::Str(key);
  // The blob has 0..11 random bytes.
  std::string blob(Pick(12), '\0');
  for (char& c : blob) c = static_cast<char>(Pick(256));
  return Value::Array({pk, Value::Uint(BucketOf(Encode(pk))), RandomValue(), Value::Bin(std::move(blob))});
}

Value Workload::ItemOps(const Value& tuple, uint32_t base) {
  // Field numbers of the fields below, counted from `base`.
  auto no = [base](uint32_t pos) { return Value::Uint(pos + base); };
  // At most one operation per field (the database refuses two), in a
  // random order of the fields: num, flags, text, val.
  std::vector<uint32_t> fields = {3, 4, 5, 6};
  std::shuffle(fields.begin(), fields.end(), rng_);
  // Keeps 1..4 of the shuffled fields, each at most once.
  fields.resize(1 + Pick(fields.size()));
  std::vector<Value> ops;
  for (uint32_t f : fields) {
    Value op;
    switch (f) {
      case 3:
        // "+" adds -1000..1000; "-" subtracts 0.25 a third of the time, otherwise 0..499.
        op = Pick(2) == 0 ? Value::Array({Value::Str("+"), no(3), Value::Int(static_cast<int64_t>(Pick(2001)) - 1000)})
                          : Value::Array({Value::Str("-"), no(3), Pick(3) == 0 ? Value::Double(0.25) : Value::Uint(Pick(500))});
        break;
      case 4: {
        static const char* kBit[] = {"&", "|", "^"};
        // The operand is Mix of a 30-bit draw, so it can set bits anywhere in 64.
        op = Value::Array({Value::Str(kBit[Pick(3)]), no(4), Value::Uint(Mix(Pick(1u << 30)))});
        break;
      }
      case 5: {
        // A splice at a position of 1..len+1 that deletes 0..2 characters and inserts "x<digit>";
        // for text "t42" (length 3) the position is 1..4.
        int64_t len = static_cast<int64_t>(tuple.items[5].s.size());
        op = Value::Array({Value::Str(":"), no(5), Value::Int(1 + static_cast<int64_t>(Pick(uint64_t(len) + 1))),
                           Value::Int(static_cast<int64_t>(Pick(3))), Value::Str("x" + std::to_string(Pick(10)))});
        break;
      }
      default:
        op = Value::Array({Value::Str("="), Pick(2) == 0 ? no(6) : Value::Int(-1), RandomValue()});
        break;
    }
    // The number field may hold a double or an extreme after '=' or '-':
    // an operation that would fail is left out.
    ops.push_back(op);
    // The whole list so far is checked against the tuple, so each kept operation is valid together
    // with the ones before it; a failing one is dropped and the next is checked without it.
    if (!Model::ApplyOps(tuple, Value::Array(ops), base).ok()) ops.pop_back();
  }
  // Keeps the result non-empty with an assignment to val, the field of type any.
  if (ops.empty()) ops.push_back(Value::Array({Value::Str("="), no(6), RandomValue()}));
  return Value::Array(std::move(ops));
}

WalOp Workload::TruncateRow(size_t rs) {
  // A space a copy skips is truncated too; a copy never hears of it.
  if (Pick(4) == 0) {
    const uint32_t skipped = Pick(2) == 0 ? kAudit : kQvxTmp;
    // Counts each space's truncations from 1 and passes the new count to the truncation row.
    return testsupport::wal::Truncate(skipped, ++sides_[rs].truncations[skipped]);
  }
  const uint32_t events = EventsSpace(rs);
  // The tracked event keys are dropped, since the model no longer holds any of them.
  sides_[rs].events.clear();
  Apply(rs, models_[rs].Truncate(events));
  return testsupport::wal::Truncate(events, ++sides_[rs].truncations[events]);
}

WalOp Workload::Row(size_t rs) {
  Model& m = models_[rs];
  Side& side = sides_[rs];
  // An existing item id, or 0 when there is none.
  auto existing_item = [&]() -> uint64_t {
    // Up to four draws; an id the model no longer has is swapped with the last one and popped.
    // Returns 0 after four stale draws or when the list is empty, and no item id is ever 0, since
    // next_id starts at 1.
    for (int tries = 0; tries < 4 && !side.ids.empty(); ++tries) {
      size_t k = Pick(side.ids.size());
      uint64_t id = side.ids[k];
      if (m.Get(kItems, Value::Uint(id))) return id;
      side.ids[k] = side.ids.back();
      side.ids.pop_back();
    }
    return 0;
  };
  auto new_item = [&]() {
    uint64_t id = rs * kIdStride + side.next_id++;
    side.ids.push_back(id);
    return id;
  };
  const uint32_t events = EventsSpace(rs);
  // Kinds out of 100: 25 insert, 10 replace, 20 update, 10 upsert, 8 delete, 12 event replace, 4
  // event delete, 1 truncation, 8 skipped-space rows, 2 NOP. An event delete with no tracked keys
  // becomes a truncation.
  uint64_t kind = Pick(100);
  if (kind < 25) {
    Value t = ItemTuple(rs, new_item());
    Apply(rs, m.Insert(kItems, Encode(t)));
    return testsupport::wal::Insert(kItems, Encode(t));
  }
  if (kind < 35) {
    uint64_t id = existing_item();
    Value t = ItemTuple(rs, id != 0 ? id : new_item());
    Apply(rs, m.Replace(kItems, Encode(t)));
    return testsupport::wal::Replace(kItems, Encode(t));
  }
  if (kind < 55) {
    uint64_t id = existing_item();
    // With no item to update, Row draws again; the insert branch always yields a row, so this
    // ends.
    if (id == 0) return Row(rs);
    Value tuple = *m.Get(kItems, Value::Uint(id));
    // A quarter of updates count fields from 0, the rest from 1; the model and the logged body get
    // the same base.
    uint32_t base = Pick(4) == 0 ? 0 : 1;
    Value ops = ItemOps(tuple, base);
    // Updates travel by primary key (a change event names no index for
    // them); deletes below also go through the unique "key" field.
    std::string key = Key(Value::Uint(id));
    Apply(rs, m.Update(kItems, 0, key, Encode(ops), base));
    return {testsupport::kRowUpdate, testsupport::UpdateBody(kItems, key, Encode(ops), 0, base)};
  }
  if (kind < 65) {
    // Half the time a fresh id, so the upsert inserts; otherwise it updates an existing row.
    uint64_t id = Pick(2) == 0 ? existing_item() : 0;
    Value t = ItemTuple(rs, id != 0 ? id : new_item());
    std::optional<Value> cur = m.Get(kItems, t.items[0]);
    // The operations are checked against the tuple they would apply to: the current row when there
    // is one, else the new tuple.
    Value ops = cur ? ItemOps(*cur, 1) : ItemOps(t, 1);
    Apply(rs, m.Upsert(kItems, Encode(t), Encode(ops), 1));
    // As a source logs it: with the index base its client sent.
    return {testsupport::kRowUpsert, testsupport::BodyMap({{0x10, Encode(Value::Uint(kItems))},
                                                   {0x15, Encode(Value::Uint(1))},
                                                   {0x21, Encode(t)},
                                                   {0x28, Encode(ops)}})};
  }
  if (kind < 73) {
    uint64_t id = existing_item();
    if (id == 0) return Row(rs);
    bool by_key = Pick(2) == 0;
    // By key, the key comes from field 2 of the current row and goes through index 1; otherwise
    // the id goes through index 0.
    std::string key = by_key ? Key(m.Get(kItems, Value::Uint(id))->items[2]) : Key(Value::Uint(id));
    Apply(rs, m.Delete(kItems, by_key ? 1 : 0, key));
    return {testsupport::kRowDelete, testsupport::DeleteBody(kItems, key, by_key ? 1 : 0)};
  }
  if (kind < 85) {
    std::string k;
    // A third of the time an existing event key is reused, so the replace overwrites.
    if (Pick(3) == 0 && !side.events.empty()) {
      k = side.events[Pick(side.events.size())];
    } else {
      // Keys "e<rs>-<n>" never repeat within a replicaset.
      k = "e" + std::to_string(rs) + "-" + std::to_string(side.next_event++);
      side.events.push_back(k);
    }
    Value t = EventTuple(k);
    Apply(rs, m.Replace(events, Encode(t)));
    return testsupport::wal::Replace(events, Encode(t));
  }
  if (kind < 89 && !side.events.empty()) {
    std::string k = side.events[Pick(side.events.size())];
    std::string key = Key(Value::Str(k));
    Apply(rs, m.Delete(events, 0, key));
    return testsupport::wal::Delete(events, key);
  }
  if (kind < 90) return TruncateRow(rs);
  if (kind < 98) {
    uint32_t skipped = Pick(2) == 0 ? kAudit : kQvxTmp;
    // Skipped-space rows bypass the model; their ids count from 1 per replicaset.
    return testsupport::wal::Replace(skipped, Encode(Value::Array({Value::Uint(side.next_skipped++)})));
  }
  return testsupport::wal::Nop();
}

std::vector<WalOp> Workload::Next(size_t rs, size_t rows) {
  if (rows == 0) {
    uint64_t r = Pick(100);
    // Size bound: 70% up to 4, 22% up to 50, 7% up to max_rows_/4 (at least 1), 1% up to
    // max_rows_, each capped by max_rows_. With max_rows_ 300 and r = 95, top is 75 and rows is
    // 1..75.
    size_t top = r < 70 ? std::min<size_t>(4, max_rows_)
                 : r < 92 ? std::min<size_t>(50, max_rows_)
                 : r < 99 ? std::max<size_t>(1, max_rows_ / 4)
                          : max_rows_;
    rows = 1 + Pick(top);
  }
  std::vector<WalOp> ops;
  ops.reserve(rows);
  // Now and then a truncation is a transaction of its own.
  if (rows == 1 && Pick(25) == 0) return {TruncateRow(rs)};
  for (size_t k = 0; k < rows; ++k) ops.push_back(Row(rs));
  return ops;
}

std::vector<WalOp> Workload::SnapshotRows(size_t rs) const {
  std::vector<WalOp> out;
  for (const ModelSpace& s : models_.at(rs).spaces()) {
    // Every modelled space's rows become INSERTs of the stored tuple bytes.
    for (const auto& [pk, tuple] : models_.at(rs).Rows(s.id)) out.push_back(testsupport::wal::Insert(s.id, tuple));
  }
  for (uint64_t k = 1; k <= 3; ++k) {
    // Three _audit rows with ids kIdStride+1..+3, outside the models, so a copy must leave them
    // out.
    out.push_back(testsupport::wal::Insert(kAudit, Encode(Value::Array({Value::Uint(kIdStride + k)}))));
  }
  return out;
}

// The expected state merges every replicaset's model.
std::map<std::string, std::map<std::string, std::string>> Workload::Expected() const { return Merged(models_); }

Status ReplayRow(Model& model, const WalOp& row) {
  if (row.code == testsupport::kRowNop) return OkStatus();
  GXR_ASSIGN_OR_RETURN(Value body, Decode(row.body));
  std::map<uint64_t, std::string> f;
  // The body is a flat key/value array; each value is re-encoded and kept under its key, and an
  // odd trailing item is ignored.
  for (size_t k = 0; k + 1 < body.items.size(); k += 2) f[body.items[k].u] = Encode(body.items[k + 1]);
  // Key 0x10 holds the space id, as in the upsert body Row writes.
  GXR_ASSIGN_OR_RETURN(Value space_v, Decode(f[0x10]));
  uint32_t space = static_cast<uint32_t>(space_v.u);
  // An index or base field that is absent or doesn't decode falls back to `dflt`.
  auto num = [&](uint64_t key, uint32_t dflt) -> uint32_t {
    if (f.count(key) == 0) return dflt;
    Result<Value> v = Decode(f[key]);
    return v.ok() ? static_cast<uint32_t>(v->u) : dflt;
  };
  if (space == testsupport::kTruncateSpaceId) {
    GXR_ASSIGN_OR_RETURN(Value rec, Decode(f[0x21]));
    // A truncation record names its target space in its first tuple field; a target the model
    // lacks is a no-op.
    uint32_t target = static_cast<uint32_t>(rec.items.at(0).u);
    return model.Has(target) ? model.Truncate(target) : OkStatus();
  }
  // Rows of spaces the model lacks, such as _audit and qvx_tmp, change nothing.
  if (!model.Has(space)) return OkStatus();
  switch (row.code) {
    case testsupport::kRowInsert: return model.Insert(space, f[0x21]);
    case testsupport::kRowReplace: return model.Replace(space, f[0x21]);
    case testsupport::kRowDelete: return model.Delete(space, num(0x11, 0), f[0x20]);
    // Index and base default to 0 when the body omits them; 0x20 holds the key, 0x21 the tuple or
    // operations.
    case testsupport::kRowUpdate: return model.Update(space, num(0x11, 0), f[0x20], f[0x21], num(0x15, 0));
    case testsupport::kRowUpsert: return model.Upsert(space, f[0x21], f[0x28], num(0x15, 0));
    default: return Error(Code::kInvalidArgument, "unexpected row code " + std::to_string(row.code));
  }
}

}  // namespace gxr::testsupport
