// Chunk text and argument lists of the transaction builder. What the chunks
// do on a storage is tested against the cluster double (writer tests).
#include "src/pkg/klpusher/writer/query/query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gxr::klpusher::writer::query {
namespace {

using msgpack::Value;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(BuilderTest, FrameAloneBuildsNothing) {
  EXPECT_FALSE(NewBuilder()->Build().has_value());
  auto qb = NewBuilder();
  qb->SetTxn();
  EXPECT_FALSE(qb->Build().has_value());
}

Value Op(Value::Array items) { return Value(std::move(items)); }

TEST(BuilderTest, TransactionalReplace) {
  auto qb = NewBuilder();
  qb->SetTxn().SetTxn();  // wraps once
  qb->AddReplace("t", {Value(1), Value("a")});
  std::optional<Query> q = qb->Build();
  ASSERT_TRUE(q.has_value());
  const std::string& text = q->String();
  EXPECT_EQ(text.rfind("do local args = {...} local resp = {} box.begin() ", 0), 0u) << text;
  EXPECT_NE(text.find(" box.commit() return resp end"), std::string::npos) << text;
  EXPECT_EQ(Count(text, "box.begin()"), 1u);
  // One argument: the operations, each [kind, space, values...].
  EXPECT_EQ(q->args(), (Value::Array{Op({Op({Value("replace"), Value("t"), Op({Value(1), Value("a")})})})}));
  // Building again gives the same chunk.
  EXPECT_EQ(qb->Build()->String(), text);
  // An insert is a replace.
  auto qi = NewBuilder();
  qi->SetTxn().AddInsert("t", {Value(1), Value("a")});
  EXPECT_EQ(qi->Build()->String(), text);
  EXPECT_EQ(qi->Build()->args(), q->args());
}

TEST(BuilderTest, TextDependsOnNeitherDataNorSize) {
  auto build = [](const std::string& space, const Value& v, int times) {
    auto qb = NewBuilder();
    qb->SetTxn();
    for (int i = 0; i < times; ++i) {
      qb->AddReplace(space, {v})
          .AddDelete(space, {v}, 1)
          .AddUpdate(space, {v}, {{"=", Value(2), {v}}})
          .AddUpsert(space, {v}, {{"=", Value(2), {v}}})
          .AddTruncate(space)
          .AddGet(space, {v}, 0);
    }
    qb->SetPosition("_cdc_state", space, {1, 2});
    return qb->Build()->String();
  };
  const std::string plain = build("t", Value(1), 1);
  const std::string hostile = build("t\"]) end os.exit() --[[", Value("'); box.space._schema:drop() --"), 1);
  EXPECT_EQ(plain, hostile);
  EXPECT_EQ(plain.find("os.exit"), std::string::npos);
  EXPECT_EQ(build("t", Value(1), 500), plain);
}

TEST(BuilderTest, UpdateOperationsTravelWholeAndInOrder) {
  auto qb = NewBuilder();
  qb->AddUpdate("t", {Value(1)},
                {{":", Value(4), {Value(1), Value(0), Value("X")}}, {"+", Value(-1), {Value(2)}},
                 {"=", Value("obj.a"), {Value(5)}}, {"+", Value(-1), {Value(3)}}});
  qb->AddUpdate("t", {Value(1)}, {});
  const Value::Array& ops = qb->Build()->args()[0].GetArray();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0], Op({Value("update"), Value("t"), Op({Value(1)}),
                        Op({Op({Value(":"), Value(4), Value(1), Value(0), Value("X")}),
                            Op({Value("+"), Value(-1), Value(2)}), Op({Value("="), Value("obj.a"), Value(5)}),
                            Op({Value("+"), Value(-1), Value(3)})})}));
  EXPECT_EQ(ops[1].GetArray()[3], Op({}));  // no operations: an empty list
}

TEST(BuilderTest, FloatsAreListedForTheServerToCast) {
  auto qb = NewBuilder();
  qb->AddReplace("t", {Value(1), Value(2.0), Value("x"), Value(2.5)});
  qb->AddUpdate("t", {Value(1)}, {{"+", Value(2), {Value(1)}}, {"=", Value(3), {Value(2.0)}}});
  qb->AddUpsert("t", {Value(1)}, {{"=", Value(3), {Value(2.0)}}});
  qb->AddReplace("t", {Value(1), Value(2)});
  const Value::Array& ops = qb->Build()->args()[0].GetArray();
  // Replace: kind, space, tuple, float positions (1-based).
  EXPECT_EQ(ops[0].GetArray()[3], Op({Value::Uint(2), Value::Uint(4)}));
  // Update: kind, space, key, operations, places of the floats in them
  // ([operation, operand's place in it]).
  EXPECT_EQ(ops[1].GetArray()[4], Op({Op({Value::Uint(2), Value::Uint(3)})}));
  // Upsert: both lists, the tuple's empty.
  EXPECT_EQ(ops[2].GetArray()[4], Op({}));
  EXPECT_EQ(ops[2].GetArray()[5], Op({Op({Value::Uint(1), Value::Uint(3)})}));
  EXPECT_EQ(ops[3].GetArray().size(), 3u);  // an integer-only replace carries no list
}

TEST(BuilderTest, PositionIsReplacedInPlace) {
  auto qb = NewBuilder();
  qb->SetTxn().AddReplace("t", {Value(1)});
  EXPECT_EQ(qb->Build()->args().size(), 1u);
  qb->SetPosition("_cdc_state", "rs", {0, 5});
  const std::string first = qb->Build()->String();
  qb->AddReplace("t", {Value(2)});
  qb->SetPosition("_cdc_state", "rs", {0, 6});
  std::optional<Query> q = qb->Build();
  EXPECT_EQ(q->args(), (Value::Array{Op({Op({Value("replace"), Value("t"), Op({Value(1)})}),
                                         Op({Value("replace"), Value("t"), Op({Value(2)})})}),
                                     Value("_cdc_state"), Value("rs"), Op({Value::Uint(0), Value::Uint(6)})}));
  EXPECT_EQ(first, q->String());
  // The position is stored once, after the operations.
  EXPECT_EQ(Count(q->String(), "cdc_state:replace("), 1u);
  EXPECT_GT(q->String().find("cdc_state:replace("), q->String().find("for n = 1, #ops do"));
  // A position alone still builds (a commit marker or a NOP).
  auto qp = NewBuilder();
  qp->SetTxn().SetPosition("_cdc_state", "rs", {1});
  EXPECT_TRUE(qp->Build().has_value());
  EXPECT_EQ(qp->Size(), 0u);
}

TEST(BuilderTest, TSN) {
  struct Case {
    int64_t before, set;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{0, 6, true}, {6, 6, true}, {5, 6, false}}) {
    auto qb = NewBuilder();
    if (c.before != 0) {
      ASSERT_TRUE(qb->SetTSN(c.before).ok());
    }
    Status s = qb->SetTSN(c.set);
    EXPECT_EQ(s.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(s.error().message(), "query builder already has TSN 5 (new 6)");
    }
    EXPECT_EQ(qb->TSN(), c.set);
  }
}

TEST(QueryTest, NoConnection) {
  auto qb = NewBuilder();
  qb->AddTruncate("t");
  auto r = qb->Build()->Execute(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "korvel connection is nil");
  EXPECT_NE(qb->Build()->StringWithArgs().find("\n args[0]: "), std::string::npos);
}

}  // namespace
}  // namespace gxr::klpusher::writer::query
