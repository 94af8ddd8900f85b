// Every update and upsert operation of the recorded server cases that the
// server accepted, sent through the writer as the source gave it (numbered,
// negative and named fields, paths, splices with their offsets), must leave the
// space as the recorded server did.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/pkg/klpusher/writer/writer_test_util.h"

namespace gxr::klpusher::writer::testing {
namespace {

using json = nlohmann::json;

// JSON of the recorded cases (with their tags) -> msgpack bytes. Answers
// false for a tag it does not know.
bool Pack(const json& j, testsupport::Packer& pk) {
  if (j.is_null()) {
    pk.pack_nil();
  } else if (j.is_boolean()) {
    pk.pack(j.get<bool>());
  } else if (j.is_number_unsigned()) {
    pk.pack(j.get<uint64_t>());
  } else if (j.is_number_integer()) {
    pk.pack(j.get<int64_t>());
  } else if (j.is_number_float()) {
    pk.pack_double(j.get<double>());  // never integral here: those are tagged
  } else if (j.is_string()) {
    pk.pack(j.get<std::string>());
  } else if (j.is_array()) {
    pk.pack_array(static_cast<uint32_t>(j.size()));
    for (const json& e : j) {
      if (!Pack(e, pk)) return false;
    }
  } else if (j.size() == 1 && j.begin().key().rfind('$', 0) == 0) {
    const std::string tag = j.begin().key();
    const std::string v = j.begin().value().get<std::string>();
    if (tag == "$double") {
      // F64 gives a whole encoded float64, so a whole number such as 2.0 stays a float64 and is
      // not turned into an integer.
      const std::string b = F64(std::stod(v));
      pk.pack_v4raw_body(b.data(), static_cast<uint32_t>(b.size()));  // appends the bytes as they are
    } else if (tag == "$u64") {
      pk.pack(static_cast<uint64_t>(std::stoull(v)));
    } else if (tag == "$i64") {
      pk.pack(static_cast<int64_t>(std::stoll(v)));
    } else {
      return false;
    }
  } else {
    pk.pack_map(static_cast<uint32_t>(j.size()));
    for (auto it = j.begin(); it != j.end(); ++it) {
      pk.pack(it.key());
      if (!Pack(it.value(), pk)) return false;
    }
  }
  return true;
}

// The lambda records whether Pack met an unknown tag; the bytes written up to that point are
// discarded and nullopt is returned.
std::optional<std::string> Bytes(const json& j) {
  bool ok = true;
  std::string out = testsupport::P([&](testsupport::Packer& pk) { ok = Pack(j, pk); });
  if (!ok) return std::nullopt;
  return out;
}

// A canonical text of a msgpack object: kinds kept (float32 apart from
// float64, integers by value), map entries sorted.
std::string Canon(const ::msgpack::object& o) {
  // Float32 and float64 keep distinct prefixes, while integers print by value alone, so 7 as
  // uint16 and 7 as fixint give the same text; sorting the map entries makes key order irrelevant.
  switch (o.type) {
    case ::msgpack::type::NIL: return "nil";
    case ::msgpack::type::BOOLEAN: return o.via.boolean ? "true" : "false";
    case ::msgpack::type::POSITIVE_INTEGER: return std::to_string(o.via.u64);
    case ::msgpack::type::NEGATIVE_INTEGER: return std::to_string(o.via.i64);
    case ::msgpack::type::FLOAT32: return "f32:" + std::to_string(o.via.f64);
    case ::msgpack::type::FLOAT64: return "f64:" + std::to_string(o.via.f64);
    case ::msgpack::type::STR: return "'" + std::string(o.via.str.ptr, o.via.str.size) + "'";
    case ::msgpack::type::BIN: return "bin:" + std::string(o.via.bin.ptr, o.via.bin.size);
    case ::msgpack::type::ARRAY: {
      std::string s = "[";
      for (uint32_t i = 0; i < o.via.array.size; ++i) s += Canon(o.via.array.ptr[i]) + ",";
      return s + "]";
    }
    case ::msgpack::type::MAP: {
      std::vector<std::string> entries;
      for (uint32_t i = 0; i < o.via.map.size; ++i) {
        entries.push_back(Canon(o.via.map.ptr[i].key) + ":" + Canon(o.via.map.ptr[i].val));
      }
      std::sort(entries.begin(), entries.end());
      std::string s = "{";
      for (const auto& e : entries) s += e + ",";
      return s + "}";
    }
    default: return "ext";
  }
}

std::string CanonBytes(std::string_view b) {
  ::msgpack::object_handle oh = ::msgpack::unpack(b.data(), b.size());
  return Canon(oh.get());
}

// Reads two hex digits per byte, so "a1ff" gives 0xa1 0xff; a trailing odd digit is dropped by the
// i + 1 bound.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Each operation is [op, field, value], or [op, field, position, offset, value] for a splice, with
// the value always last; a string field means by name. ok is only ever set to false, and the
// operation is still appended.
std::vector<WireOp> OpsOf(const json& ops, bool* ok) {
  std::vector<WireOp> out;
  for (const json& op : ops) {
    WireOp w;
    w.op = op[0].get<std::string>();
    if (op[1].is_string()) {
      w.by_name = true;
      w.name = op[1].get<std::string>();
    } else {
      w.number = op[1].get<int64_t>();
    }
    if (op.size() == 5) {
      w.splice = true;
      w.position = op[2].get<int64_t>();
      w.offset = op[3].get<int64_t>();
    }
    auto v = Bytes(op[op.size() - 1]);
    if (!v || op.size() < 3) *ok = false;
    if (v) w.value = *v;
    out.push_back(w);
  }
  return out;
}

class RecordedUpdateTest : public StorageFixture {};

TEST_F(RecordedUpdateTest, OperationsLeaveWhatTheServerLeft) {
  std::ifstream in(GXR_SERVER_CASES);
  ASSERT_TRUE(in.good());
  std::string line;
  std::getline(in, line);  // the header
  int ran = 0;
  // Raised before each case so every event carries a TSN and LSN above all earlier ones, which
  // keeps the position stored by an earlier case from covering it.
  uint64_t lsn = 100;
  std::shared_ptr<korvel::Connector> conn = Connect();
  while (std::getline(in, line)) {
    const json d = json::parse(line);
    if (!d.contains("op") || !d.contains("setup")) continue;
    const json& op = d["op"];
    const std::string kind = op.value("kind", "");
    if (kind != "update" && kind != "upsert") continue;
    if (d.contains("error") && !d["error"].is_null()) continue;
    if (!d.contains("after_msgpack")) continue;
    // The writer updates through the primary key, given as a list.
    if (kind == "update" && (op["index"] != 0 || !op["key"].is_array())) continue;
    const json& setup = d["setup"];
    auto format = Bytes(setup["format"]);
    auto indexes = Bytes(setup["indexes"]);
    auto tuples = Bytes(setup.value("tuples", json::array()));
    bool ok = true;
    std::vector<WireOp> ops = OpsOf(op["ops"], &ok);
    // Checking the raw line also drops cases with "$float" in the key or tuple, which are packed
    // below and dereferenced without a check.
    if (!format || !indexes || !tuples || !ok || line.find("$float") != std::string::npos) continue;
    const std::string where = d["case"].get<std::string>();

    // Each case rebuilds space t from its recorded format, indexes and tuples, so no rows carry
    // over from an earlier case.
    testsupport::Outcome made = node_.Eval(
        "if box.space.t ~= nil then box.space.t:drop() end "
        "local format, indexes, tuples = ... "
        "local s = box.schema.space.create('t', {format = format}) "
        "for _, i in ipairs(indexes) do s:create_index(i.name, {type = i.type, unique = i.unique, parts = i.parts}) end "
        "for _, t in ipairs(tuples) do s:insert(t) end",
        Arr({*format, *indexes, *tuples}));
    ASSERT_TRUE(made.ok) << where << ": " << made.message;

    // Positions count from 0 in format order, matching the server's field order.
    std::vector<schema::Field> fields;
    int64_t pos = 0;
    for (const json& f : setup["format"]) {
      fields.push_back({f["name"].get<std::string>(), f["type"].get<std::string>(), f.value("is_nullable", false), pos++});
    }
    SchemaMap schema = {{"t", SpaceOf("t", 512, fields)}};
    auto w = NewInitedWriter(conn, schema, schema);
    Ev ev(kind == "update" ? gxr::UPDATE : gxr::UPSERT, "t");
    ++lsn;
    // The event commits at once, and its operations count fields from 1.
    ev.Tsn(static_cast<int64_t>(lsn)).At(lsn).Commit().Ops(ops, 1);
    if (kind == "update") {
      ev.Key(*Bytes(op["key"]));
    } else {
      ev.After(*Bytes(op["tuple"]));
    }
    Feed(*w, {ev.Ptr()});

    // Only the reply's headers are packed here: an array of one holding an array of n tuples, for
    // example 0x91 0x92 for two. Each tuple's bytes are then appended from hex.
    std::string want = testsupport::P([&](testsupport::Packer& pk) {
      pk.pack_array(1);
      pk.pack_array(static_cast<uint32_t>(d["after_msgpack"].size()));
    });
    for (const json& t : d["after_msgpack"]) want += Unhex(t.get<std::string>());
    testsupport::Outcome got = node_.Eval("return box.space.t:select({}, {iterator = 'ALL'})");
    ASSERT_TRUE(got.ok) << where;
    // Comparing canonical text ignores map order and integer width but still tells float32 from
    // float64.
    EXPECT_EQ(CanonBytes(got.data), CanonBytes(want)) << where;
    ++ran;
  }
  // Requires more than 50 cases to run, so the filters above cannot pass the test by skipping
  // every case.
  EXPECT_GT(ran, 50);
}

}  // namespace
}  // namespace gxr::klpusher::writer::testing
