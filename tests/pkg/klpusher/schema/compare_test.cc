// Space comparison and the reordering of tuples between spaces.
#include "src/pkg/klpusher/schema/compare.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/pkg/klpusher/schema/transformer.h"

namespace gxr::klpusher::schema {
namespace {

Space Make(const std::string& name, std::vector<Field> fields) {
  std::map<std::string, Field> m;
  for (Field& f : fields) m[f.Name] = f;
  Result<Space> s = NewSpace(name, 512, {WithFields(std::move(m))});
  EXPECT_TRUE(s.ok());
  return *s;
}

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
  Status s = CompareField("t", {"a", "string", true, 0}, {"b", "string", true, 0});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "names for space - t doesn't match: a - b");
}

TEST(DefaultTransformerTest, ReordersByName) {
  const Space src = Make("t", {{"id", "unsigned", false, 0}, {"name", "string", true, 1}});
  const Space dst = Make("t", {{"name", "string", true, 0}, {"id", "unsigned", false, 1}});
  DefaultTransformer tr;
  EXPECT_EQ(tr.Transform({msgpack::Value(7), msgpack::Value(9)}, src, dst),
            (sdk::Tuple{msgpack::Value(9), msgpack::Value(7)}));
  // A short tuple leaves nils where no value reaches.
  EXPECT_EQ(tr.Transform({msgpack::Value(7)}, src, dst), (sdk::Tuple{msgpack::Value(), msgpack::Value(7)}));
}

}  // namespace
}  // namespace gxr::klpusher::schema
