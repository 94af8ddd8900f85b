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

TEST(BuilderTest, TransactionalReplace) {
  auto qb = NewBuilder();
  qb->SetTxn().SetTxn();  // wraps once
  qb->AddReplace("t", {Value(1), Value("a")});
  std::optional<Query> q = qb->Build();
  ASSERT_TRUE(q.has_value());
  const std::string& text = q->String();
  EXPECT_EQ(text.rfind("do local args = {...} local resp = {} box.begin() do ", 0), 0u) << text;
  EXPECT_NE(text.find(" end box.commit() return resp end"), std::string::npos) << text;
  EXPECT_EQ(Count(text, "box.begin()"), 1u);
  EXPECT_NE(text.find("s:replace(args[2])"), std::string::npos) << text;
  EXPECT_EQ(q->args(), (Value::Array{Value("t"), Value(Value::Array{Value(1), Value("a")})}));
  // Building again gives the same chunk.
  EXPECT_EQ(qb->Build()->String(), text);
  // An insert is a replace.
  auto qi = NewBuilder();
  qi->SetTxn().AddInsert("t", {Value(1), Value("a")});
  EXPECT_EQ(qi->Build()->String(), text);
  EXPECT_EQ(qi->Build()->args(), q->args());
}

TEST(BuilderTest, NamesAndValuesNeverEnterTheText) {
  auto build = [](const std::string& space, const Value& v) {
    auto qb = NewBuilder();
    qb->SetTxn()
        .AddReplace(space, {v})
        .AddDelete(space, {v}, 1)
        .AddUpdate(space, {v}, {{"=", Value(2), {v}}})
        .AddUpsert(space, {v}, {{"=", Value(2), {v}}})
        .AddTruncate(space)
        .AddGet(space, {v}, 0);
    qb->SetPosition("_cdc_state", space, {1, 2});
    return qb->Build()->String();
  };
  const std::string plain = build("t", Value(1));
  const std::string hostile = build("t\"]) end os.exit() --[[", Value("'); box.space._schema:drop() --"));
  EXPECT_EQ(plain, hostile);
  EXPECT_EQ(plain.find("os.exit"), std::string::npos);
}

TEST(BuilderTest, UpdateOperationsTravelWholeAndInOrder) {
  auto qb = NewBuilder();
  qb->AddUpdate("t", {Value(1)},
                {{":", Value(4), {Value(1), Value(0), Value("X")}}, {"+", Value(-1), {Value(2)}},
                 {"=", Value("obj.a"), {Value(5)}}, {"+", Value(-1), {Value(3)}}});
  qb->AddUpdate("t", {Value(1)}, {});
  const Value::Array& args = qb->Build()->args();
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[2], Value(Value::Array{
                         Value(Value::Array{Value(":"), Value(4), Value(1), Value(0), Value("X")}),
                         Value(Value::Array{Value("+"), Value(-1), Value(2)}),
                         Value(Value::Array{Value("="), Value("obj.a"), Value(5)}),
                         Value(Value::Array{Value("+"), Value(-1), Value(3)}),
                     }));
  EXPECT_EQ(args[5], Value(Value::Array{}));  // no operations: an empty list
}

TEST(BuilderTest, FloatsAreCastOnTheServer) {
  auto qb = NewBuilder();
  qb->AddReplace("t", {Value(1), Value(2.0), Value("x"), Value(2.5)});
  qb->AddUpdate("t", {Value(1)}, {{"+", Value(2), {Value(1)}}, {"=", Value(3), {Value(2.0)}}});
  qb->AddReplace("t", {Value(1), Value(2)});
  std::optional<Query> q = qb->Build();
  const Value::Array& args = q->args();
  // Replace: name, tuple, float positions (1-based).
  EXPECT_EQ(args[2], Value(Value::Array{Value::Uint(2), Value::Uint(4)}));
  // Update: name, key, ops, numbers of the operations with a float operand.
  EXPECT_EQ(args[6], Value(Value::Array{Value::Uint(2)}));
  EXPECT_EQ(Count(q->String(), "ffi.cast('double'"), 2u) << q->String();
  EXPECT_EQ(args.size(), 9u);  // the integer-only replace carries no list
}

TEST(BuilderTest, PositionIsReplacedInPlace) {
  auto qb = NewBuilder();
  qb->SetTxn().AddReplace("t", {Value(1)});
  qb->SetPosition("_cdc_state", "rs", {0, 5});
  const std::string first = qb->Build()->String();
  qb->AddReplace("t", {Value(2)});
  qb->SetPosition("_cdc_state", "rs", {0, 6});
  std::optional<Query> q = qb->Build();
  const Value::Array& args = q->args();
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args[2], Value("_cdc_state"));
  EXPECT_EQ(args[3], Value("rs"));
  EXPECT_EQ(args[4], Value(Value::Array{Value::Uint(0), Value::Uint(6)}));
  // The position is stored once, after the last change.
  EXPECT_EQ(Count(q->String(), "cdc_state:replace("), 1u);
  EXPECT_GT(q->String().find("cdc_state:replace("), q->String().rfind("s:replace(args[7])"));
  EXPECT_NE(first, q->String());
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
