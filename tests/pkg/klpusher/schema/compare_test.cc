// Space comparison and the reordering of tuples between spaces.
#include "src/pkg/klpusher/schema/compare.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/pkg/klpusher/schema/transformer.h"
#include "tests/support/bytes.h"

namespace gxr::klpusher::schema {
namespace {

// Fields are stored by name, so two fields with one name keep only the last. Each Field carries
// its own position member, and the order of the vector does not set it. The space id is always
// 512.
Space Make(const std::string& name, std::vector<Field> fields) {
  std::map<std::string, Field> m;
  for (Field& f : fields) m[f.Name] = f;
  Result<Space> s = NewSpace(name, 512, {WithFields(std::move(m))});
  EXPECT_TRUE(s.ok());
  return *s;
}

// Each case changes `src` in exactly one way: the name, the field count, a field name, a type or a
// nullability. The messages are compared word for word, so any change to CompareSpace's wording
// breaks these cases.
TEST(CompareSpaceTest, Table) {
  const Space src = Make("t", {{"id", "unsigned", false, 0}, {"name", "string", true, 1}});
  struct Case {
    Space dst;
    std::string error;  // empty: match
  };
  const std::vector<Case> cases = {
      // Same fields, another order: positions are never compared.
      {Make("t", {{"name", "string", true, 0}, {"id", "unsigned", false, 1}}), ""},
      {Make("u", {{"id", "unsigned", false, 0}, {"name", "string", true, 1}}), "space names doesn't match: t - u"},
      {Make("t", {{"id", "unsigned", false, 0}}), "number of fields doesn't match for space: t"},
      {Make("t", {{"id", "unsigned", false, 0}, {"nick", "string", true, 1}}),
       "field - name doesn't exist in destination for space: t"},
      {Make("t", {{"id", "integer", false, 0}, {"name", "string", true, 1}}),
       "types for space - t doesn't match for field id"},
      {Make("t", {{"id", "unsigned", true, 0}, {"name", "string", true, 1}}),
       "is_nullable for space - t doesn't match for field id"},
  };
  for (const Case& c : cases) {
    Status s = CompareSpace(src, c.dst);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().message();
    } else {
      ASSERT_FALSE(s.ok()) << c.error;
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
  // CompareField takes the space name only for its message. Here the two fields differ only in
  // name, and that is enough to fail.
  Status s = CompareField("t", {"a", "string", true, 0}, {"b", "string", true, 0});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "names for space - t doesn't match: a - b");
}

// Tuples are bytes (hex here); each field keeps its own bytes, whatever
// their form (uint16 7 = cd0007, bin 61 = c40161, float32 = ca...).
using testsupport::PlainHex;
using testsupport::Unhex;

// `src` is the source format in every case; only the destination changes. Field bytes are moved by
// name without being re-encoded.
TEST(DefaultTransformerTest, MovesFieldBytesByName) {
  const Space src = Make("t", {{"id", "unsigned", false, 0}, {"name", "string", true, 1}});
  const Space swapped = Make("t", {{"name", "string", true, 0}, {"id", "unsigned", false, 1}});
  // An empty field list counts here as a destination with no format, and the tuple passes through
  // unchanged.
  const Space no_format = Make("t", {});
  struct Case {
    const char* what;
    // This is a reference to the spaces above, which outlive the case array.
    const Space& dst;
    std::string in, want;
  } cases[] = {
      {"same format: untouched", src, "92cd0007c40161", "92cd0007c40161"},
      {"same format, fields beyond it: untouched", src, "9307a161ca3fc00000", "9307a161ca3fc00000"},
      {"swapped", swapped, "92cd0007c40161", "92c40161cd0007"},
      {"short tuple: nil where nothing reaches", swapped, "9107", "92c007"},
      {"fields beyond the source format follow", swapped, "9407a16181a162c3c0", "94a1610781a162c3c0"},
      {"destination without a format: untouched", no_format, "9407a16181a162c3c0", "9407a16181a162c3c0"},
  };
  DefaultTransformer tr;
  for (const Case& c : cases) {
    Result<std::string> got = tr.Transform(Unhex(c.in), src, c.dst);
    ASSERT_TRUE(got.ok()) << c.what;
    EXPECT_EQ(PlainHex(*got), c.want) << c.what;
  }
  // A top-level value that is not an array is rejected.
  EXPECT_FALSE(tr.Transform(Unhex("81a16101"), src, swapped).ok()) << "a map is no tuple";
}

// `src` has id, name, n at positions 0, 1, 2. `dst` has name, n, id.
TEST(DefaultTransformerTest, RenumbersFieldsByName) {
  const Space src = Make("t", {{"id", "unsigned", false, 0}, {"name", "string", true, 1}, {"n", "integer", true, 2}});
  const Space dst = Make("t", {{"name", "string", true, 0}, {"n", "integer", true, 1}, {"id", "unsigned", false, 2}});
  DefaultTransformer tr;
  struct Case {
    int64_t number, base, want;
  } cases[] = {
      {1, 0, 0}, {1, 1, 3}, {2, 1, 1}, {3, 1, 2}, {0, 0, 2},
      {-1, 0, -1},  // from the end: the same in any order
      {9, 1, 9},    // beyond the format: unchanged
  };
  // The number counts from `base`. For {1,1,3}: 1-based field 1 of `src` is id, and id is 1-based
  // field 3 of `dst`. For {0,0,2}: 0-based field 0 is id, which is 0-based 2 in `dst`.
  for (const Case& c : cases) {
    EXPECT_EQ(tr.FieldNumber(c.number, c.base, src, dst), c.want) << c.number << " base " << c.base;
  }
  // When both formats match, any number comes back as it was given.
  EXPECT_EQ(tr.FieldNumber(2, 1, src, src), 2) << "same format";
}

}  // namespace
}  // namespace gxr::klpusher::schema
