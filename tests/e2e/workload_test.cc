// The expected-state model and the workload that drives the end-to-end
// tests: hand-written cases of the model, and the workload's log replayed
// into a fresh model.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/e2e_model.h"
#include "tests/support/e2e_workload.h"

namespace gxr::testsupport {
namespace {

using V = Value;

// Short builders for test values; Op makes one update operation as the array [code, field,
// argument].
V Arr(std::vector<V> v) { return V::Array(std::move(v)); }
V S(std::string s) { return V::Str(std::move(s)); }
V U(uint64_t u) { return V::Uint(u); }
V I(int64_t i) { return V::Int(i); }
V Op(std::string code, V field, V arg) { return Arr({S(std::move(code)), std::move(field), std::move(arg)}); }

// A seven-field row: id, 5, "key-<id>", num, 12, "hello", val. With base 1, field 4 is num, field
// 5 is the 12 and field 6 is "hello"; for example "and" gives 12 & 10 = 8 and "or" gives 12 | 3 =
// 15.
V Item(uint64_t id, V num = U(10), V val = V::Nil()) {
  return Arr({U(id), U(5), S("key-" + std::to_string(id)), std::move(num), U(12), S("hello"), std::move(val)});
}
// A key of one part, encoded as a one-element array, as Update and Delete take it.
std::string Key(V part) { return Encode(Arr({std::move(part)})); }

// A model of the items space alone; the tests below look rows up by index 0 on the id and by index
// 1 on the "key-…" string.
Model Items() { return Model({{kItems, "items", 0, 2, 1}}); }

TEST(E2eModel, UpdateOperators) {
  struct Case {
    const char* name;
    std::vector<V> ops;
    uint32_t base;
    std::optional<V> want;  // nullopt: refused
  };
  // The map value lets "set from the end" put a container into the last field.
  const V map = V::Map({S("a"), V::Double(2.0)});
  const std::vector<Case> cases = {
      {"add", {Op("+", U(4), I(5))}, 1, Item(1, U(15))},
      {"subtract below zero", {Op("-", U(4), U(20))}, 1, Item(1, I(-10))},
      // Stored as a float32 where one holds the result exactly, as the
      // server stores it (outside fields of type double).
      {"double operand makes a float", {Op("-", U(4), V::Double(0.5))}, 1,
       Item(1, *Decode(testsupport::Bytes({0xca, 0x41, 0x18, 0, 0})))},
      {"double operand makes a double", {Op("-", U(4), V::Double(0.1))}, 1, Item(1, V::Double(9.9))},
      {"and", {Op("&", U(5), U(10))}, 1, [] { V t = Item(1); t.items[4] = U(8); return t; }()},
      {"or", {Op("|", U(5), U(3))}, 1, [] { V t = Item(1); t.items[4] = U(15); return t; }()},
      {"xor", {Op("^", U(5), U(4))}, 1, [] { V t = Item(1); t.items[4] = U(8); return t; }()},
      {"splice", {Arr({S(":"), U(6), I(2), I(3), S("EY")})}, 1, [] { V t = Item(1); t.items[5] = S("hEYo"); return t; }()},
      {"set from the end", {Op("=", I(-1), map)}, 1, Item(1, U(10), map)},
      {"delete a field", {Op("#", U(6), U(2))}, 1,
       Arr({U(1), U(5), S("key-1"), U(10), U(12)})},
      {"insert a field", {Op("!", U(7), V::Double(2.0))}, 1,
       [] { V t = Item(1); t.items.insert(t.items.begin() + 6, V::Double(2.0)); return t; }()},
      {"base 0", {Op("+", U(3), U(1))}, 0, Item(1, U(11))},
      {"in order", {Op("=", U(4), U(1)), Op("+", U(5), U(1))}, 1,
       [] { V t = Item(1, U(1)); t.items[4] = U(13); return t; }()},
      {"one field twice", {Op("=", U(4), U(1)), Op("+", U(4), U(1))}, 1, std::nullopt},
      {"one field twice from the end", {Op("=", U(7), U(1)), Op("=", I(-1), U(2))}, 1, std::nullopt},
      {"overflow", {Op("+", U(4), U(std::numeric_limits<uint64_t>::max()))}, 1, std::nullopt},
      {"bitwise on a string", {Op("&", U(6), U(1))}, 1, std::nullopt},
      {"bitwise with a negative", {Op("|", U(5), I(-1))}, 1, std::nullopt},
      {"field out of range", {Op("=", U(9), U(1))}, 1, std::nullopt},
      {"splice past the end", {Arr({S(":"), U(6), I(9), I(1), S("x")})}, 1, std::nullopt},
  };
  // Each case starts from a fresh model that holds only Item(1), so the cases cannot affect one
  // another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model m = Items();
    ASSERT_TRUE(m.Insert(kItems, Encode(Item(1))).ok());
    // Arguments: space, index 0 (the id), key, encoded operation list, field numbering base.
    Status st = m.Update(kItems, 0, Key(U(1)), Encode(Arr(c.ops)), c.base);
    if (c.want) {
      ASSERT_TRUE(st.ok()) << st.error().ToString();
      // Text gives a readable difference; the value comparison after it also catches a result
      // stored in another encoded form, such as a float32 where a double was expected.
      EXPECT_EQ(Text(*m.Get(kItems, U(1))), Text(*c.want));
      EXPECT_EQ(*m.Get(kItems, U(1)), *c.want);
    } else {
      // "one field twice" sets field 4 before it is refused, so the check after this one also
      // shows that no operation of a refused list is kept.
      EXPECT_FALSE(st.ok());
      EXPECT_EQ(*m.Get(kItems, U(1)), Item(1)) << "a refused update changed the row";
    }
  }
}

TEST(E2eModel, SecondaryKeyUpsertAndTruncate) {
  Model m = Items();
  ASSERT_TRUE(m.Insert(kItems, Encode(Item(1))).ok());
  ASSERT_TRUE(m.Insert(kItems, Encode(Item(2))).ok());
  EXPECT_FALSE(m.Insert(kItems, Encode(Item(1))).ok());
  // The clash keeps id 2 but takes row 1's key, so replacing row 2 would leave two rows with one
  // unique key.
  V clash = Item(2);
  clash.items[2] = S("key-1");
  EXPECT_FALSE(m.Replace(kItems, Encode(clash)).ok()) << "a second row with a unique key";

  // Through the unique key: an update, then a delete that frees the key.
  ASSERT_TRUE(m.Update(kItems, 1, Key(S("key-2")), Encode(Arr({Op("+", U(4), U(1))})), 1).ok());
  // Field 4 (num) of row 2 goes from 10 to 11, found through the unique key, not the id.
  EXPECT_EQ(*m.Get(kItems, U(2)), Item(2, U(11)));
  ASSERT_TRUE(m.Delete(kItems, 1, Key(S("key-1"))).ok());
  EXPECT_FALSE(m.Get(kItems, U(1)));
  // Row 3 takes the key "key-1", which the delete through index 1 freed; the insert fails if the
  // index still holds it.
  V moved = Item(3);
  moved.items[2] = S("key-1");
  EXPECT_TRUE(m.Insert(kItems, Encode(moved)).ok());
  // A missing row: no change, no error.
  EXPECT_TRUE(m.Delete(kItems, 1, Key(S("key-9"))).ok());
  // Row 9 does not exist, so the update succeeds without inserting anything.
  EXPECT_TRUE(m.Update(kItems, 0, Key(U(9)), Encode(Arr({Op("=", U(4), U(1))})), 1).ok());

  // Upsert: a missing row is inserted as given, an existing one only gets the operations.
  ASSERT_TRUE(m.Upsert(kItems, Encode(Item(4, U(40))), Encode(Arr({Op("+", U(4), U(1))})), 1).ok());
  EXPECT_EQ(*m.Get(kItems, U(4)), Item(4, U(40)));
  // Row 4 exists, so the given tuple with 99 is ignored and only +1 applies: 40 becomes 41.
  ASSERT_TRUE(m.Upsert(kItems, Encode(Item(4, U(99))), Encode(Arr({Op("+", U(4), U(1))})), 1).ok());
  EXPECT_EQ(*m.Get(kItems, U(4)), Item(4, U(41)));

  ASSERT_TRUE(m.Truncate(kItems).ok());
  EXPECT_EQ(m.Size(), 0u);
  EXPECT_TRUE(m.Insert(kItems, Encode(Item(2))).ok()) << "the truncation left a unique key behind";
  // An unknown space id is refused.
  EXPECT_FALSE(m.Insert(777, Encode(Item(1))).ok());
}

TEST(E2eModel, CanonicalValues) {
  // A whole-number double stays a double; integers made here take their
  // smallest form.
  EXPECT_EQ(testsupport::SpacedHex(Encode(V::Double(2.0))), "cb 40 00 00 00 00 00 00 00");
  EXPECT_EQ(testsupport::SpacedHex(Encode(U(5))), "05");
  // Decoded values keep their bytes: a copy must store them as they are.
  for (const std::string& bytes :
       {testsupport::Bytes({0xcf, 0, 0, 0, 0, 0, 0, 0, 5}), testsupport::Bytes({0xca, 0x40, 0x20, 0, 0}),
        testsupport::Bytes({0x82, 0xa1, 'b', 0x01, 0xa1, 'a', 0xd0, 0x02})}) {
    Result<V> v = Decode(bytes);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(testsupport::SpacedHex(Encode(*v)), testsupport::SpacedHex(bytes));
  }
  // Bytes that spell the same number in another form compare unequal to the plain U(5).
  EXPECT_FALSE(*Decode(testsupport::Bytes({0xcd, 0, 5})) == U(5)) << "another form is another value";
  // Round trips of extremes, a double without an exact binary form, an ext, a binary with zero
  // bytes and a nested map must come back byte for byte.
  for (const V& v : {I(std::numeric_limits<int64_t>::min()), U(std::numeric_limits<uint64_t>::max()), V::Double(0.1),
                     V::Ext(1, std::string("\x00\x1d", 2)), V::Bin(std::string("\x00\xff", 2)),
                     V::Map({S("k"), Arr({V::Nil(), V::Bool(true)})})}) {
    Result<V> back = Decode(Encode(v));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(Encode(*back), Encode(v)) << Text(v);
  }
  // A trailing byte after a complete value is refused, as is input that ends before the value
  // does.
  EXPECT_FALSE(Decode(Encode(U(1)) + "x").ok());
  EXPECT_FALSE(Decode(testsupport::Bytes({0x92, 0x01})).ok());
}

// The kinds of rows, operators and values a log holds.
struct Coverage {
  // Labels of what the walked rows and values contained; the test checks them against a fixed
  // list.
  std::set<std::string> seen;
  void Walk(const V& v) {
    // Indexed by the kind's number, so this table must keep the order of Value::Kind.
    static const char* kKinds[] = {"nil", "bool", "uint", "int", "double", "str", "bin", "ext", "array", "map"};
    seen.insert(std::string("value ") + kKinds[static_cast<int>(v.kind)]);
    if (v.kind == V::Kind::kDouble && v.d == static_cast<double>(static_cast<int64_t>(v.d))) seen.insert("whole double");
    if (v.kind == V::Kind::kExt) seen.insert("ext " + std::to_string(v.ext));
    if (v.kind == V::Kind::kInt && v.i == std::numeric_limits<int64_t>::min()) seen.insert("int64 min");
    if (v.kind == V::Kind::kUint && v.u == std::numeric_limits<uint64_t>::max()) seen.insert("uint64 max");
    if (!v.raw.empty() && static_cast<uint8_t>(v.raw[0]) == 0xca) seen.insert("float32");
    // Re-encoding a copy without its kept bytes gives the form Encode picks; a difference means
    // the log used a wider integer.
    if ((v.kind == V::Kind::kUint || v.kind == V::Kind::kInt) && !v.raw.empty()) {
      V plain = v;
      plain.raw.clear();
      if (Encode(plain) != v.raw) seen.insert("wider integer");
    }
    if (v.kind == V::Kind::kExt && v.ext == 1 && (static_cast<uint8_t>(v.s.back()) & 0xf0) == 0) {
      seen.insert("decimal with a trailing zero");
    }
    if (v.kind == V::Kind::kMap) {
      // Keys sit at even positions of items; each key is compared with the key before it.
      for (size_t k = 2; k + 1 < v.items.size(); k += 2) {
        if (v.items[k].s < v.items[k - 2].s) seen.insert("map keys unsorted");
      }
    }
    for (const V& e : v.items) Walk(e);
  }
  // Counts one log row; tx_rows is the size of its transaction, which tells a truncate alone from
  // one inside a transaction.
  void Row(const testsupport::WalOp& row, size_t tx_rows) {
    seen.insert("code " + std::to_string(row.code));
    // A no-op row has no body to decode.
    if (row.code == testsupport::kRowNop) return;
    V body = *Decode(row.body);
    std::map<uint64_t, V> f;
    // The body is a map flattened as key, value pairs; f maps each field number to its value.
    for (size_t k = 0; k + 1 < body.items.size(); k += 2) f[body.items[k].u] = body.items[k + 1];
    uint64_t space = f[0x10].u;
    if (space == testsupport::kTruncateSpaceId) {
      seen.insert(tx_rows > 1 ? "truncate inside" : "truncate alone");
      // The truncated space is the first item of the 0x21 tuple.
      const uint64_t target = f[0x21].items.at(0).u;
      if (target == kAudit || target == kQvxTmp) seen.insert("truncate of a skipped space");
    }
    if (space == kItems && f.count(0x21) && f[0x21].items.size() > 7) seen.insert("tuple longer than its format");
    if ((space == kAudit || space == kQvxTmp) && tx_rows > 1) seen.insert("skipped row in a transaction");
    if (f.count(0x11) && f[0x11].u == 1) seen.insert("by unique key " + std::to_string(row.code));
    if (f.count(0x15) && f[0x15].u == 0) seen.insert("base 0");
    if (row.code == testsupport::kRowUpdate || row.code == testsupport::kRowUpsert) {
      // Update operations are under 0x21 and upsert operations under 0x28; the first item of each
      // operation is its code.
      for (const V& op : f[row.code == testsupport::kRowUpdate ? 0x21 : 0x28].items) seen.insert("op " + op.items[0].s);
    }
    // Walks the tuple or key values for the value labels.
    if (f.count(0x21)) Walk(f[0x21]);
  }
};

TEST(E2eWorkload, LogReplaysToTheModelAndCoversEveryKind) {
  Coverage cov;
  for (uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // A second workload with the same seed must produce the same rows, checked body by body below.
    Workload w({.seed = seed, .scale = 0.02});
    Workload again({.seed = seed, .scale = 0.02});
    // One replay model per replicaset, each fed only that replicaset's log.
    std::vector<Model> replay(2, Model(Workload::ModelSpaces()));
    // 120 transactions per replicaset and seed; over seeds 1, 2 and 3 this must reach every label
    // checked at the end.
    for (int n = 0; n < 120; ++n) {
      for (size_t rs = 0; rs < 2; ++rs) {
        std::vector<testsupport::WalOp> tx = w.Next(rs);
        std::vector<testsupport::WalOp> same = again.Next(rs);
        ASSERT_EQ(tx.size(), same.size());
        for (size_t k = 0; k < tx.size(); ++k) {
          ASSERT_EQ(tx[k].body, same[k].body) << "the same seed made another workload";
          // Replaying the logged row must be accepted by a model that has seen only the earlier
          // rows of the log.
          Status st = ReplayRow(replay[rs], tx[k]);
          ASSERT_TRUE(st.ok()) << st.error().ToString();
          cov.Row(tx[k], tx.size());
        }
      }
    }
    for (size_t rs = 0; rs < 2; ++rs) {
      // The replayed state must equal the workload's own model space by space, so the log alone
      // rebuilds it.
      for (const ModelSpace& s : Workload::ModelSpaces()) EXPECT_EQ(replay[rs].Rows(s.id), w.model(rs).Rows(s.id));
    }
    EXPECT_GT(w.model(0).Size(), 50u);
    std::map<std::string, std::map<std::string, std::string>> expected = w.Expected();
    // Expected holds both replicasets' items rows together, so its size is the sum of the two
    // models' counts.
    EXPECT_EQ(expected["items"].size(), w.model(0).Rows(kItems).size() + w.model(1).Rows(kItems).size());
  }
  // Every kind of row, operator and value, over the three seeds.
  for (const char* want :
         {"code 2", "code 3", "code 4", "code 5", "code 9", "code 12", "truncate inside", "truncate alone",
          "skipped row in a transaction", "by unique key 5", "base 0", "op +", "op -", "op &",
          "op |", "op ^", "op :", "op =", "value nil", "value bool", "value uint", "value int",
          "value double", "whole double", "value str", "value bin", "ext 1", "ext 2", "value array", "value map",
          "int64 min", "uint64 max", "float32", "wider integer", "decimal with a trailing zero",
          "map keys unsorted", "truncate of a skipped space", "tuple longer than its format"}) {
    // A set holds each label once, so a count of 1 means some seed produced that kind at least
    // once.
    EXPECT_EQ(cov.seen.count(want), 1u) << want;
  }
}

}  // namespace
}  // namespace gxr::testsupport
