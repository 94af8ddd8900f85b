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
  const std::string tuple("\x92\x01\xc4\x01\x00", 5);  // [1, bin 00]
  auto qb = NewBuilder();
  qb->SetTxn().SetTxn();  // wraps once
  qb->AddReplace("t", tuple);
  std::optional<Query> q = qb->Build();
  ASSERT_TRUE(q.has_value());
  const std::string& text = q->String();
  EXPECT_EQ(text.rfind("do local args = {...} local resp = {} box.begin() ", 0), 0u) << text;
  EXPECT_NE(text.find(" box.commit() return resp end"), std::string::npos) << text;
  EXPECT_EQ(Count(text, "box.begin()"), 1u);
  // No state space yet; one unit without a position holding the
  // operation, its tuple as a string of the exact bytes.
  EXPECT_EQ(q->args(),
            (Value::Array{Value(), Op({Op({Op({Op({Value("replace"), Value("t"), Value(tuple)})}), Value("")})})}));
  EXPECT_EQ(qb->Build()->String(), text);
  // An insert is a replace.
  auto qi = NewBuilder();
  qi->SetTxn().AddInsert("t", tuple);
  EXPECT_EQ(qi->Build()->String(), text);
  EXPECT_EQ(qi->Build()->args(), q->args());
}

TEST(BuilderTest, TextDependsOnNeitherDataNorSize) {
  auto build = [](const std::string& space, const std::string& bytes, int times) {
    auto qb = NewBuilder();
    qb->SetTxn();
    for (int i = 0; i < times; ++i) {
      qb->ForSource(space)
          .AddReplace(space, bytes)
          .AddDelete(space, bytes, 1)
          .AddUpdate(space, bytes, bytes, 1)
          .AddUpsert(space, bytes, bytes, 0)
          .AddTruncate(space)
          .AddGet(space, {Value(bytes)}, 0);
    }
    qb->SetPosition("_cdc_state", space, {1, 2});
    return qb->Build()->String();
  };
  const std::string plain = build("t", "\x91\x01", 1);
  const std::string hostile = build("t\"]) end os.exit() --[[", "'); box.space._schema:drop() --", 1);
  EXPECT_EQ(plain, hostile);
  EXPECT_EQ(plain.find("os.exit"), std::string::npos);
  EXPECT_EQ(build("t", "\x91\x01", 500), plain);
}

TEST(BuilderTest, UpdateOperationsKeepTheirOperandBytes) {
  const std::string dec150("\xc7\x03\x01\x02\x15\x0c", 6);  // decimal 1.50
  const std::string f32("\xca\x40\x20\x00\x00", 5);     // float32 2.5
  const std::string u16("\xcd\x00\x07", 3);               // 7 as uint16
  const std::string zero(1, '\0');
  const std::string ops = EncodeUpdateOps({{":", Value::Int(4), {"\x01", zero, "\xa1X"}},
                                           {"+", Value::Int(-1), {dec150}},
                                           {"=", Value("obj.a"), {f32}},
                                           {"=", Value::Int(2), {u16}}});
  EXPECT_EQ(ops, std::string("\x94") + "\x95\xa1:\x04\x01" + zero + "\xa1X" + "\x93\xa1+\xff" + dec150 + "\x93\xa1=\xa5obj.a" +
                     f32 + "\x93\xa1=\x02" + u16);
  EXPECT_EQ(EncodeUpdateOps({}), "\x90");
}

// Rows of several sources in one chunk: each source's operations form a
// unit guarded by that source's own position, in the order the sources
// first appeared.
TEST(BuilderTest, EachSourceIsAUnitWithItsOwnPosition) {
  auto qb = NewBuilder();
  qb->SetTxn();
  qb->ForSource("b").AddReplace("t", "B1");
  qb->ForSource("a").AddReplace("t", "A1");
  qb->ForSource("b").AddReplace("t", "B2");
  qb->SetPosition("_cdc_state", "a", {0, 5});
  qb->SetPosition("_cdc_state", "a", {0, 6});  // replaced in place
  EXPECT_EQ(qb->Size(), 3u);
  auto replace = [](const char* bytes) { return Op({Value("replace"), Value("t"), Value(bytes)}); };
  EXPECT_EQ(qb->Build()->args(),
            (Value::Array{Value("_cdc_state"),
                          Op({Op({Op({replace("B1"), replace("B2")}), Value("b")}),
                              Op({Op({replace("A1")}), Value("a"), Op({Value::Uint(0), Value::Uint(6)})})})}));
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
  EXPECT_NE(qb->Build()->StringWithArgs().find("\n args[1]: "), std::string::npos);
}

}  // namespace
}  // namespace gxr::klpusher::writer::query
