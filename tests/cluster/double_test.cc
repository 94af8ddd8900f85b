#include <gtest/gtest.h>

#include "tests/support/cluster/node.h"

namespace gxr::clusterdouble {
namespace {

TEST(ClusterDoubleTest, Smoke) {
  Node node;
  Outcome out = node.Eval("box.schema.space.create('t', {format = {{'id', 'unsigned'}, {'v', 'string'}}}) "
                          "box.space.t:create_index('pk') box.space.t:insert{1, 'a'} return box.space.t:get(1)");
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_EQ(node.DumpText("t"), "[[1,\"a\"]]");
}

}  // namespace
}  // namespace gxr::clusterdouble
