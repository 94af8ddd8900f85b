// Space and index rows of the system views, schema building and name
// resolution.
#include "connector/schema.h"

#include <gtest/gtest.h>

#include <msgpack.hpp>
#include <string>
#include <vector>

namespace gxr::korvel {
namespace {

using Packer = ::msgpack::packer<::msgpack::sbuffer>;

// Runs the callback on a packer over a fresh in-memory buffer and returns the bytes as a string,
// so each case builds its input from the same msgpack calls that make a real row.
template <class F>
std::string Pack(F f) {
  ::msgpack::sbuffer sb;
  Packer pk(sb);
  f(pk);
  return std::string(sb.data(), sb.size());
}

void PackField(Packer& pk, const std::string& name, const std::string& type) {
  // An empty name drops the name pair, so the map holds 2 entries instead of 3; this is how a
  // format entry without a name is produced.
  pk.pack_map(name.empty() ? 2 : 3);
  if (!name.empty()) {
    pk.pack(std::string("name"));
    pk.pack(name);
  }
  pk.pack(std::string("type"));
  pk.pack(type);
  pk.pack(std::string("is_nullable"));
  pk.pack(false);
}

TEST(SchemaRowsTest, SpaceTuples) {
  // Two rows back to back: the first has an extra element that must be
  // skipped so the second is read from its start.
  const std::string bytes = Pack([](Packer& pk) {
    // The outer array of 2 is the list that DecodeSpaces walks. The first row claims 8 elements:
    // id, owner, name, engine, field count, flags map, format and a trailing string.
    pk.pack_array(2);
    pk.pack_array(8);
    pk.pack(512);
    pk.pack(1);  // owner
    pk.pack(std::string("tester"));
    pk.pack(std::string("memtx"));
    pk.pack(0);
    // Flags in map form; the test expects "temporary" set to true here to end up in s.temporary.
    pk.pack_map(2);
    pk.pack(std::string("group_id"));
    pk.pack(1);
    pk.pack(std::string("temporary"));
    pk.pack(true);
    // Field ids follow position in the format, so the unnamed entry gets id 1 and "name" gets id
    // 2, as the assertions on fields_by_id and fields check.
    pk.pack_array(3);
    PackField(pk, "id", "unsigned");
    PackField(pk, "", "string");
    PackField(pk, "name", "string");
    // This eighth element lies past the format. If the decoder did not skip it, the second row
    // would be read starting at this string.
    pk.pack(std::string("extra"));
    // Older flags form, no format.
    pk.pack_array(6);
    pk.pack(513);
    pk.pack(1);
    pk.pack(std::string("tmp"));
    pk.pack(std::string("vinyl"));
    pk.pack(2);
    pk.pack(std::string("temporary"));
  });
  msgpack::Decoder dec(bytes);
  Result<std::vector<Space>> spaces = DecodeSpaces(dec);
  ASSERT_TRUE(spaces.ok()) << spaces.error().ToString();
  ASSERT_EQ(spaces->size(), 2u);
  const Space& s = (*spaces)[0];
  EXPECT_EQ(s.id, 512u);
  EXPECT_EQ(s.name, "tester");
  EXPECT_EQ(s.engine, "memtx");
  EXPECT_TRUE(s.temporary);
  EXPECT_EQ(s.fields_by_id.size(), 3u);
  EXPECT_EQ(s.fields.size(), 2u);  // the unnamed field is reachable by id only
  EXPECT_EQ(s.fields_by_id.at(1).type, "string");
  EXPECT_EQ(s.fields.at("name").id, 2u);
  const Space& t = (*spaces)[1];
  EXPECT_EQ(t.id, 513u);
  EXPECT_TRUE(t.temporary);
  EXPECT_EQ(t.fields_count, 2u);
  EXPECT_TRUE(t.fields.empty());
  // AtEnd shows that both rows, including the skipped element, were consumed in full.
  EXPECT_TRUE(dec.AtEnd());
}

TEST(SchemaRowsTest, BadSpaceTuples) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Pack([](Packer& pk) {
         pk.pack_array(6);
         pk.pack(512);
         pk.pack(1);
         pk.pack(std::string("s"));
         pk.pack(std::string("memtx"));
         pk.pack(0);
         // An integer in the flags slot matches neither the map form nor the string form, so the
         // row is refused with the space flags error.
         pk.pack(5);  // flags of no known form
       }),
       "unexpected schema format (space flags)"},
      {Pack([](Packer& pk) {
         pk.pack_array(5);
         // 2^32 = 4294967296 is one past the largest uint32, 4294967295, so the decoder's range
         // check names that value in the error.
         pk.pack(uint64_t{1} << 32);  // id beyond 32 bits
         pk.pack(1);
         pk.pack(std::string("s"));
         pk.pack(std::string("memtx"));
         pk.pack(0);
       }),
       "msgpack: integer 4294967296 does not fit uint32"},
  };
  // Each bad case is a single row decoded by DecodeSpace, not the list form.
  for (const Case& c : cases) {
    msgpack::Decoder dec(c.bytes);
    Result<Space> s = DecodeSpace(dec);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().ToString(), c.error);
  }
}

TEST(SchemaRowsTest, IndexTuples) {
  const std::string bytes = Pack([](Packer& pk) {
    // Four index rows in one list: two with options as a map and parts as a nested array, two in
    // the older form with integer options and inline parts.
    pk.pack_array(4);
    // Options {} (no "unique"): unique; parts as maps.
    pk.pack_array(6);
    pk.pack(512);
    pk.pack(0);
    pk.pack(std::string("primary"));
    pk.pack(std::string("tree"));
    // Empty options carry no "unique" key, and the row is still expected to decode as unique.
    pk.pack_map(0);
    pk.pack_array(1);
    pk.pack_map(3);
    pk.pack(std::string("field"));
    pk.pack(0);
    pk.pack(std::string("type"));
    pk.pack(std::string("unsigned"));
    pk.pack(std::string("is_nullable"));
    pk.pack(false);
    // Options {unique: false}; parts as arrays with extra elements; an
    // element after the parts.
    pk.pack_array(7);
    pk.pack(512);
    pk.pack(1);
    pk.pack(std::string("by_name"));
    pk.pack(std::string("hash"));
    pk.pack_map(1);
    pk.pack(std::string("unique"));
    pk.pack(false);
    pk.pack_array(1);
    // A part given as an array [field id, type, extra]. Only the leading id and type are asserted,
    // and b.fields[0].id reads 1.
    pk.pack_array(3);
    pk.pack(1);
    pk.pack(std::string("string"));
    pk.pack(std::string("extra"));
    // The decoder must skip this element so the next row starts at its own array header.
    pk.pack(std::string("after parts"));
    // Older form: options 0 (not unique), 2 parts inline.
    pk.pack_array(10);
    pk.pack(512);
    pk.pack(2);
    pk.pack(std::string("old"));
    pk.pack(std::string("tree"));
    // Options 0 means not unique. The next value, 2, is the part count, followed by two (field,
    // type) pairs inline, giving a row of 6 + 2 * 2 = 10 elements.
    pk.pack(0);
    pk.pack(2);
    pk.pack(0);
    pk.pack(std::string("num"));
    pk.pack(1);
    pk.pack(std::string("str"));
    // Older form with options 1: unique.
    pk.pack_array(6);
    pk.pack(512);
    pk.pack(3);
    pk.pack(std::string("old_unique"));
    pk.pack(std::string("tree"));
    // Options 1 means unique; the count of 0 parts that follows keeps the row at 6 elements.
    pk.pack(1);
    pk.pack(0);
  });
  msgpack::Decoder dec(bytes);
  Result<std::vector<Index>> indexes = DecodeIndexes(dec);
  ASSERT_TRUE(indexes.ok()) << indexes.error().ToString();
  ASSERT_EQ(indexes->size(), 4u);
  const Index& a = (*indexes)[0];
  EXPECT_TRUE(a.unique);
  ASSERT_EQ(a.fields.size(), 1u);
  EXPECT_EQ(a.fields[0].type, "unsigned");
  const Index& b = (*indexes)[1];
  EXPECT_FALSE(b.unique);
  ASSERT_EQ(b.fields.size(), 1u);
  EXPECT_EQ(b.fields[0].id, 1u);
  const Index& c = (*indexes)[2];
  EXPECT_FALSE(c.unique);
  ASSERT_EQ(c.fields.size(), 2u);
  EXPECT_EQ(c.fields[1].type, "str");
  EXPECT_TRUE((*indexes)[3].unique);
  EXPECT_TRUE(dec.AtEnd());
}

TEST(SchemaRowsTest, BadIndexTuples) {
  // Writes the four leading elements shared by every case and opens a row array of n elements.
  auto head = [](Packer& pk, uint32_t n) {
    pk.pack_array(n);
    pk.pack(512);
    pk.pack(0);
    pk.pack(std::string("i"));
    pk.pack(std::string("tree"));
  };
  struct Case {
    std::string bytes;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {Pack([&](Packer& pk) {
         head(pk, 6);
         pk.pack_map(0);
         pk.pack_array(1);
         pk.pack(5);  // a part that is neither map nor array
       }),
       "unexpected schema format (index flags): unexpected schema format (index fields)"},
      {Pack([&](Packer& pk) {
         head(pk, 6);
         // A string in the options slot fails with the index flags error; only that prefix is
         // checked, not what follows it.
         pk.pack(std::string("opts"));
         pk.pack_array(0);
       }),
       "unexpected schema format (index flags): "},
      {Pack([&](Packer& pk) {
         head(pk, 6);
         pk.pack(0);
         // A 6-element row has no room for parts after the count, and the error names the claimed
         // count.
         pk.pack(1000000);  // more inline parts than the tuple holds
       }),
       "unexpected schema format (index of 1000000 parts"},
  };
  for (const Case& c : cases) {
    msgpack::Decoder dec(c.bytes);
    Result<Index> i = DecodeIndex(dec);
    ASSERT_FALSE(i.ok());
    // rfind with position 0 can match only at the start, so this is a starts-with test and only
    // the leading part of each message is fixed.
    EXPECT_EQ(i.error().ToString().rfind(c.error_prefix, 0), 0u) << i.error().ToString();
  }
}

// Builds space 512 "tester" with indexes 0 "primary" and 3 "secondary", plus space 600 "other"
// with no index; the resolver cases below rely on these ids and names.
std::shared_ptr<const Schema> TestSchema() {
  Space s;
  s.id = 512;
  s.name = "tester";
  Space unnamed_index_space;
  unnamed_index_space.id = 600;
  unnamed_index_space.name = "other";
  Index primary;
  primary.space_id = 512;
  primary.id = 0;
  primary.name = "primary";
  Index secondary;
  secondary.space_id = 512;
  secondary.id = 3;
  secondary.name = "secondary";
  Result<std::shared_ptr<const Schema>> schema =
      Schema::Build({s, unnamed_index_space}, {primary, secondary});
  EXPECT_TRUE(schema.ok());
  return *schema;
}

TEST(SchemaTest, BuildRefusesIndexOfUnknownSpace) {
  Index orphan;
  orphan.space_id = 9;
  // An index whose space id matches no space makes Build fail, with the error text "concurrent
  // schema update".
  Result<std::shared_ptr<const Schema>> schema = Schema::Build({}, {orphan});
  ASSERT_FALSE(schema.ok());
  EXPECT_EQ(schema.error().ToString(), "concurrent schema update");

  std::shared_ptr<const Schema> ok = TestSchema();
  // The by-name and by-id maps must hold the same Space pointer, not two copies.
  EXPECT_EQ(ok->spaces.at("tester"), ok->spaces_by_id.at(512));
  EXPECT_EQ(ok->spaces.at("tester")->indexes_by_id.at(3).name, "secondary");
}

TEST(SchemaTest, ResolveSpaceIndex) {
  std::shared_ptr<const Schema> schema = TestSchema();
  struct Case {
    const SchemaResolver* resolver;
    SchemaRef space, index;
    uint32_t space_id, index_id;
    std::string error;  // empty: success
  };
  const Space& tester = *schema->spaces.at("tester");
  // Without a resolver, only numeric references pass, and a missing index leaves index id 0. Any
  // name needs a loaded schema. Ids outside uint32, such as -1 or 2^32, are refused before any
  // lookup. Non-integer values, such as 1.5 or true, give the type errors.
  const std::vector<Case> cases = {
      {nullptr, 512, SchemaRef(), 512, 0, ""},
      {nullptr, uint8_t{7}, int16_t{2}, 7, 2, ""},
      {nullptr, "tester", SchemaRef(), 0, 0, "Schema is not loaded"},
      {nullptr, 512, "primary", 512, 0, "Schema is not loaded"},
      {nullptr, int64_t{-1}, SchemaRef(), 0, 0, "space id -1 is outside the unsigned 32-bit range"},
      {nullptr, uint64_t{1} << 32, SchemaRef(), 0, 0,
       "space id 4294967296 is outside the unsigned 32-bit range"},
      {schema.get(), "tester", "secondary", 512, 3, ""},
      {schema.get(), 512, "secondary", 512, 3, ""},
      {schema.get(), tester, tester.indexes.at("secondary"), 512, 3, ""},
      {schema.get(), "nope", SchemaRef(), 0, 0, "there is no space with name nope"},
      {schema.get(), 999, "primary", 999, 0, "there is no space with id 999"},
      {schema.get(), "tester", "nope", 512, 0, "space tester has not index with name nope"},
      {schema.get(), SchemaRef(), SchemaRef(), 0, 0, "unexpected type of space param"},
      {schema.get(), SchemaRef::FromValue(msgpack::Value(1.5)), SchemaRef(), 0, 0,
       "unexpected type of space param"},
      {schema.get(), 512, SchemaRef::FromValue(msgpack::Value(true)), 512, 0,
       "unexpected type of index param"},
      {schema.get(), 512, uint64_t{1} << 40, 512, 0,
       "index id 1099511627776 is outside the unsigned 32-bit range"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Starting both ids at 0 lets cases that fail before the space is resolved compare their space
    // id to 0.
    uint32_t space_id = 0;
    uint32_t index_id = 0;
    Status st = ResolveSpaceIndex(c.resolver, c.space, c.index, &space_id, &index_id);
    if (c.error.empty()) {
      ASSERT_TRUE(st.ok()) << i << ": " << st.error().ToString();
      EXPECT_EQ(index_id, c.index_id) << i;
    } else {
      ASSERT_FALSE(st.ok()) << i;
      EXPECT_EQ(st.error().ToString(), c.error) << i;
    }
    // The space id is reported even when the index then fails.
    EXPECT_EQ(space_id, c.space_id) << i;
  }
}

}  // namespace
}  // namespace gxr::korvel
