// The writer against a storage of the cluster double: one evaluation per
// source transaction, each applied once, values with their types, update
// operations whole, snapshot loads that say when they are unfinished.
#include "src/pkg/klpusher/writer/writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "src/internal/reporter/reporter.h"
#include "tests/pkg/klpusher/writer/writer_test_util.h"
#include "tests/support/bytes.h"

namespace gxr::klpusher::writer::testing {
namespace {

// acc: id unsigned, name string, cnt integer; logs: id unsigned.
class WriterTest : public StorageFixture {
 protected:
  void SetUp() override {
    StorageFixture::SetUp();
    Setup(
        "local a = box.schema.space.create('acc', {format = {{'id', 'unsigned'}, {'name', 'string'}, "
        "{'cnt', 'integer'}}}) a:create_index('pk') "
        "local l = box.schema.space.create('logs', {format = {{'id', 'unsigned'}}}) l:create_index('pk') "
        "l:insert{1}");
    const schema::Space acc = SpaceOf(
        "acc", 600, {{"id", "unsigned", false, 0}, {"name", "string", false, 1}, {"cnt", "integer", false, 2}});
    const schema::Space logs = SpaceOf("logs", 601, {{"id", "unsigned", false, 0}});
    schema_ = {{"acc", acc}, {"logs", logs}};
  }

  std::unique_ptr<Writer> NewWriter() { return NewInitedWriter(schema_, schema_); }

  static Ev Plus(int64_t tsn, uint64_t lsn, int64_t id, int64_t by) {
    Ev e(gxr::UPDATE, "acc");
    e.Tsn(tsn).At(lsn).Key(Arr({V(id)})).Ops({{"+", false, 3, "", V(by)}});
    return e;
  }

  std::string Stored() { return Text("_cdc_state"); }

  // A writer whose destination orders the fields of doc (id, m map, s
  // string at the source) as id, s, m.
  std::unique_ptr<Writer> NewReorderedWriter() {
    Setup("box.schema.space.create('doc', {format = {{'id', 'unsigned'}, {'s', 'string'}, {'m', 'map'}}})"
          ":create_index('pk')");
    auto doc = [](const std::vector<std::string>& names) {
      const std::map<std::string, std::string> types = {{"id", "unsigned"}, {"s", "string"}, {"m", "map"}};
      std::vector<schema::Field> fields;
      for (const std::string& name : names) {
        fields.push_back({name, types.at(name), false, static_cast<int64_t>(fields.size())});
      }
      return SchemaMap{{"doc", SpaceOf("doc", 702, fields)}};
    };
    return NewInitedWriter(doc({"id", "m", "s"}), doc({"id", "s", "m"}));
  }

  SchemaMap schema_;
};

std::string StateText(uint64_t lsn) { return fmt::format("[[\"{}\",[0,{}]]]", kSource, lsn); }

TEST_F(WriterTest, MixedTransactionIsOneEvaluationStoringItsPositionOnce) {
  Setup("box.space.acc:insert{5, 'e', 0} box.space.acc:insert{2, 'x', 9}");
  auto w = NewWriter();
  const size_t before = node_.Requests();
  Feed(*w, {
               Ev(gxr::INSERT, "acc").Tsn(10).At(11).After(Arr({V(1), Str("a"), V(0)})).Ptr(),
               Ev(gxr::REPLACE, "acc").Tsn(10).At(12).After(Arr({V(2), Str("b"), V(0)})).Ptr(),
               Plus(10, 13, 1, 7).Ptr(),
               Ev(gxr::DELETE, "acc").Tsn(10).At(14).Key(Arr({V(2)})).Ptr(),
               Ev(gxr::UPSERT, "acc").Tsn(10).At(15).After(Arr({V(3), Str("c"), V(0)})).Ops({{"+", false, 3, "", V(1)}}).Ptr(),
               Ev(gxr::TRUNCATE, "logs").Tsn(10).At(16).Commit().Ptr(),
           });
  EXPECT_EQ(node_.Requests() - before, 1u);
  EXPECT_EQ(Text("acc"), "[[1,\"a\",7],[3,\"c\",0],[5,\"e\",0]]");
  EXPECT_EQ(Text("logs"), "[]");
  EXPECT_EQ(Stored(), StateText(16));
  const std::string chunk = w->PendingForTest();
  EXPECT_TRUE(chunk.empty());
}

TEST_F(WriterTest, TransactionSplitOverTwoWritersCommitsOnBoth) {
  testsupport::NodeOptions o;
  o.replicaset_uuid = "00000000-0000-4000-8000-0000000000a2";
  testsupport::Node other(o);
  ASSERT_TRUE(other.Start().ok());
  ASSERT_TRUE(other.Eval("box.schema.space.create('acc', {format = {{'id', 'unsigned'}, {'name', 'string'}, "
                         "{'cnt', 'integer'}}}):create_index('pk')")
                  .ok);
  auto a = NewWriter();
  auto b = NewInitedWriter(other, schema_, schema_);
  EXPECT_EQ(b->ReplicasetUUID(), o.replicaset_uuid);
  // Rows 1 and 3 belong to this storage, row 2 and the commit row to the
  // other one; this one gets the commit marker.
  Feed(*a, {
               Ev(gxr::INSERT, "acc").Tsn(20).At(20).After(Arr({V(1), Str("a"), V(0)})).Ptr(),
               Ev(gxr::INSERT, "acc").Tsn(20).At(22).After(Arr({V(3), Str("c"), V(0)})).Ptr(),
               Ev(gxr::NOP, "").Tsn(20).At(23).Commit().Ptr(),
           });
  Feed(*b, {
               Ev(gxr::INSERT, "acc").Tsn(20).At(21).After(Arr({V(2), Str("b"), V(0)})).Ptr(),
               Ev(gxr::INSERT, "acc").Tsn(20).At(23).After(Arr({V(4), Str("d"), V(0)})).Commit().Ptr(),
           });
  EXPECT_EQ(Text("acc"), "[[1,\"a\",0],[3,\"c\",0]]");
  EXPECT_EQ(Stored(), StateText(23));
  EXPECT_EQ(other.DumpText("acc"), "[[2,\"b\",0],[4,\"d\",0]]");
  EXPECT_EQ(other.DumpText("_cdc_state"), StateText(23));
}

TEST_F(WriterTest, TransactionOfTruncatesAndVClocksStoresItsPosition) {
  auto w = NewWriter();
  Setup("box.space.acc:insert{1, 'a', 0}");
  Feed(*w, {
               Ev(gxr::TRUNCATE, "logs").Tsn(30).At(30).Commit().Ptr(),
               // A transaction whose last event is a VCLOCK event.
               Plus(31, 31, 1, 1).Ptr(),
               Ev(gxr::VCLOCK, "").Tsn(31).At(32).Commit().Ptr(),
           });
  EXPECT_EQ(Text("logs"), "[]");
  EXPECT_EQ(Text("acc"), "[[1,\"a\",1]]");
  EXPECT_EQ(Stored(), StateText(32));
}

TEST_F(WriterTest, CommitWhoseReplyIsLostIsRetriedAndAppliesOnce) {
  Setup("box.space.acc:insert{1, 'a', 0}");
  auto w = NewWriter();
  w->SetOptions({.retry = retry::Options::FromMillis(1, 100, 20)});
  auto recover = std::make_shared<RecoverQueue>(4);
  w->SetRecoverChan(recover);
  node_.DropReplyAfterNextCommit();
  const size_t before = node_.Requests();
  Feed(*w, {Plus(40, 40, 1, 1).Commit().Ptr()});
  EXPECT_GE(node_.Requests() - before, 2u);  // the commit was tried again
  EXPECT_EQ(Text("acc"), "[[1,\"a\",1]]");
  EXPECT_EQ(Stored(), StateText(40));
  EXPECT_FALSE(recover->TryPop().has_value());
}

// Several whole transactions waiting in the queue are one evaluation; a
// group whose reply is lost is evaluated again and applies once.
TEST_F(WriterTest, GroupWhoseReplyIsLostIsRetriedAndAppliesOnce) {
  Setup("box.space.acc:insert{1, 'a', 0}");
  auto w = NewWriter();
  w->SetOptions({.retry = retry::Options::FromMillis(1, 100, 20)});
  node_.DropReplyAfterNextCommit();
  const size_t before = node_.Requests();
  Feed(*w, {Plus(43, 43, 1, 1).Commit().Ptr(), Plus(44, 44, 1, 10).Commit().Ptr(),
            Plus(45, 45, 1, 100).Commit().Ptr()});
  EXPECT_EQ(node_.RepliesDropped(), 1u);
  EXPECT_EQ(node_.Requests() - before, 2u);  // the group, then the group again
  EXPECT_EQ(Text("acc"), "[[1,\"a\",111]]");
  EXPECT_EQ(Stored(), StateText(45));
  EXPECT_TRUE(w->LeftWork().key.empty());
}

// One group of two sources' transactions, interleaved: each transaction is
// guarded by its own source's running record, so one that the stored record
// covers is skipped and the later ones of that source are applied, in
// order; each source's record ends at its last transaction.
TEST_F(WriterTest, GroupOfTwoSourcesSkipsWhatTheRecordCovers) {
  constexpr char kOther[] = "bbbbbbbb-0000-4000-8000-000000000002";
  auto w = NewWriter();
  Setup("box.space.acc:insert{1, 'a', 0} box.space.acc:insert{2, 'x', 0}");
  Setup(fmt::format("box.space._cdc_state:replace{{'{}', {{0, 50}}}}", kSource));
  auto other = [&](Ev e) {
    e.e.set_replicasetuuid(kOther);
    return e.Ptr();
  };
  auto rename = [](int64_t tsn, uint64_t lsn, const char* name, int64_t by) {
    Ev e(gxr::UPDATE, "acc");
    e.Tsn(tsn).At(lsn).Key(Arr({V(1)})).Ops({{"=", false, 2, "", Str(name)}, {"+", false, 3, "", V(by)}}).Commit();
    return e.Ptr();
  };
  const size_t before = node_.Requests();
  Feed(*w, {
               rename(50, 50, "z", 1),  // covered by the stored record
               other(Plus(10, 10, 2, 1).Commit()),
               rename(51, 51, "b", 10),
               other(Plus(11, 11, 2, 2).Commit()),
               rename(52, 52, "c", 100),
           });
  EXPECT_EQ(node_.Requests() - before, 1u);
  EXPECT_EQ(Text("acc"), "[[1,\"c\",110],[2,\"x\",3]]");
  Result<std::vector<State>> st = w->GetWriterState({kSource, kOther});
  ASSERT_TRUE(st.ok()) << st.error().ToString();
  ASSERT_EQ(st->size(), 2u);
  EXPECT_EQ((*st)[0].VClock, (sdk::VClock{0, 52}));
  EXPECT_EQ((*st)[1].VClock, (sdk::VClock{0, 11}));
}

// A transaction the storage refuses inside a group: nothing of the group
// stays, the group is tried again as it was, and what the writer leaves
// names each of its transactions, under one key across recoveries.
TEST_F(WriterTest, FailingTransactionLeavesNothingOfItsGroup) {
  Setup("box.space.acc:insert{1, 'a', 0}");
  auto w = NewWriter();
  w->SetOptions({.retry = retry::Options::FromMillis(1, 1, 2)});
  auto recover = std::make_shared<RecoverQueue>(4);
  w->SetRecoverChan(recover);
  const std::vector<EventPtr> group = {
      Plus(70, 70, 1, 1).Commit().Ptr(),
      // Its name is no text: the storage refuses the row.
      Ev(gxr::INSERT, "acc").Tsn(71).At(71).After(Arr({V(2), V(5), V(0)})).Commit().Ptr(),
      Ev(gxr::INSERT, "logs").Tsn(72).At(72).After(Arr({V(3)})).Commit().Ptr(),
  };
  const size_t before = node_.Requests();
  Feed(*w, group);
  EXPECT_EQ(node_.Requests() - before, 2u);  // both attempts, each the whole group
  EXPECT_EQ(Text("acc"), "[[1,\"a\",0]]");
  EXPECT_EQ(Text("logs"), "[[1]]");
  EXPECT_EQ(Stored(), "[]");
  ASSERT_TRUE(recover->TryPop().has_value());
  const Writer::Unfinished left = w->LeftWork();
  EXPECT_EQ(left.what,
            fmt::format("group of 3 transactions: transaction of source replicaset {0}, TSN 70, vclock [0, 70], space "
                        "acc; transaction of source replicaset {0}, TSN 71, vclock [0, 71], space acc; transaction "
                        "of source replicaset {0}, TSN 72, vclock [0, 72], space logs",
                        kSource));
  // The writer that recovery makes commits the same group first, and fails
  // the same way: the same work.
  auto next = w->RecoverWriter(Connect(), schema_, schema_);
  ASSERT_TRUE(next->InitWriter().ok());
  Feed(*next, {});
  EXPECT_EQ(next->LeftWork().key, left.key);
  EXPECT_EQ(Stored(), "[]");
}

// The group's size: whole transactions waiting in the queue join one
// evaluation up to the limit; a transaction larger than the limit is never
// split and commits alone.
TEST_F(WriterTest, GroupsKeepToTheLimit) {
  struct Case {
    const char* name;
    size_t limit;
    std::vector<int> rows;  // per transaction
    size_t evaluations;
  };
  const std::vector<Case> cases = {
      {"seven of one row, by three", 3, {1, 1, 1, 1, 1, 1, 1}, 3},
      {"a large one between", 3, {1, 5, 1}, 3},
      {"all at once by default", kDefaultCommitGroupSize, {1, 1, 1, 1, 1, 1, 1}, 1},
      {"one each", 1, {2, 1, 1}, 3},
  };
  uint64_t lsn = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = NewWriter();
    w->SetOptions({.commit_group_size = c.limit});
    Setup("box.space.acc:truncate() box.space._cdc_state:truncate()");
    std::vector<EventPtr> events;
    int64_t id = 0;
    for (int rows : c.rows) {
      const int64_t tsn = static_cast<int64_t>(lsn + 1);
      for (int r = 1; r <= rows; ++r) {
        Ev e(gxr::REPLACE, "acc");
        e.Tsn(tsn).At(++lsn).After(Arr({V(++id), Str("r"), V(0)}));
        if (r == rows) e.Commit();
        events.push_back(e.Ptr());
      }
    }
    const size_t before = node_.Requests();
    Feed(*w, events);
    EXPECT_EQ(node_.Requests() - before, c.evaluations);
    testsupport::Outcome n = node_.Eval("return box.space.acc:len()");
    ASSERT_TRUE(n.ok);
    EXPECT_EQ(n.data, Arr({V(id)}));
    EXPECT_EQ(Stored(), StateText(lsn));
  }
}

// A transaction alone in the queue is committed without waiting for more.
TEST_F(WriterTest, LoneTransactionCommitsAtOnce) {
  auto w = NewWriter();
  auto q = std::make_shared<EventQueue>(4);
  w->Start(q);
  ASSERT_TRUE(q->Push(Context(), Ev(gxr::INSERT, "acc").Tsn(90).At(90).After(Arr({V(1), Str("a"), V(0)})).Ptr()).ok());
  ASSERT_TRUE(q->Push(Context(), Ev(gxr::INSERT, "acc").Tsn(90).At(91).After(Arr({V(2), Str("b"), V(0)})).Commit().Ptr()).ok());
  // Each probe follows a request the storage finished (safety net: 60 s);
  // the queue stays open.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (size_t seen = node_.Handled(); Stored() != StateText(91); seen = node_.Handled()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the transaction was never committed";
    (void)node_.WaitHandled(seen, std::chrono::seconds(1));
  }
  EXPECT_EQ(Text("acc"), "[[1,\"a\",0],[2,\"b\",0]]");
  q->Close();
  w->WaitUntilStopped();
}

TEST_F(WriterTest, RecoveredWriterRecommitsOnce) {
  Setup("box.space.acc:insert{1, 'a', 0}");
  auto w = NewWriter();
  auto recover = std::make_shared<RecoverQueue>(4);
  w->SetRecoverChan(recover);
  node_.DropReplyAfterNextCommit();
  Feed(*w, {Plus(41, 41, 1, 1).Commit().Ptr()});
  // The only try lost its reply: the writer gave up and asked for recovery.
  std::optional<std::string> failed = recover->TryPop();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(*failed, w->ReplicasetUUID());
  EXPECT_NE(w->PendingForTest(), "");

  auto next = w->RecoverWriter(Connect(), schema_, schema_);
  ASSERT_TRUE(next->InitWriter().ok());
  Feed(*next, {Plus(42, 42, 1, 10).Commit().Ptr()});
  EXPECT_EQ(Text("acc"), "[[1,\"a\",11]]");
  EXPECT_EQ(Stored(), StateText(42));
  bool retried = false;
  for (const std::string& line : sink_->Lines()) retried |= line.find("Retrying to commit changes") != std::string::npos;
  EXPECT_TRUE(retried);
}

TEST_F(WriterTest, RestartFromAnOlderPositionAppliesNothingTwice) {
  Setup("box.space.acc:insert{1, 'a', 0}");
  const std::vector<EventPtr> first = {Plus(50, 50, 1, 1).Commit().Ptr(), Plus(51, 51, 1, 1).Commit().Ptr()};
  Feed(*NewWriter(), first);
  ASSERT_EQ(Text("acc"), "[[1,\"a\",2]]");
  // The stream restarts from before the first transaction.
  std::vector<EventPtr> again = first;
  again.push_back(Plus(52, 52, 1, 1).Commit().Ptr());
  Feed(*NewWriter(), again);
  EXPECT_EQ(Text("acc"), "[[1,\"a\",3]]");
  EXPECT_EQ(Stored(), StateText(52));
  // Component 0 (the instance's own counter) decides nothing.
  Ev older = Plus(51, 51, 1, 1).Commit();
  older.e.set_vclock(0, 99);
  Feed(*NewWriter(), {older.Ptr()});
  EXPECT_EQ(Text("acc"), "[[1,\"a\",3]]");
}

TEST_F(WriterTest, ValuesArriveWithTheirTypes) {
  Setup("local s = box.schema.space.create('vals', {format = {{'id', 'unsigned'}, {'d', 'double'}, "
        "{'i', 'integer'}, {'u', 'unsigned'}, {'dec', 'decimal'}, {'uid', 'uuid'}, {'n', 'number'}}}) "
        "s:create_index('pk')");
  const schema::Space vals =
      SpaceOf("vals", 610,
              {{"id", "unsigned", false, 0}, {"d", "double", false, 1}, {"i", "integer", false, 2},
               {"u", "unsigned", false, 3}, {"dec", "decimal", false, 4}, {"uid", "uuid", false, 5},
               {"n", "number", false, 6}});
  SchemaMap schema = {{"vals", vals}};
  auto w = NewInitedWriter(schema, schema);
  const std::string dec = testsupport::Ext(1, std::string("\x02\x15\x0c", 3));  // 1.50
  const std::string uid = testsupport::Ext(2, std::string(16, '\x11'));
  const std::string i64min = V(std::numeric_limits<int64_t>::min());
  const std::string u64max = V(std::numeric_limits<uint64_t>::max());
  Feed(*w, {
               Ev(gxr::INSERT, "vals").Tsn(90).At(90)
                   .After(Arr({V(1), F64(2.0), i64min, u64max, dec, uid, F64(3.0)})).Commit().Ptr(),
               Ev(gxr::INSERT, "vals").Tsn(91).At(91)
                   .After(Arr({V(2), F64(-0.5), V(-1), V(0), dec, uid, V(7)})).Ptr(),
               Ev(gxr::UPDATE, "vals").Tsn(91).At(92).Key(Arr({V(2)}))
                   .Ops({{"=", false, 2, "", F64(4.0)}, {"=", true, 0, "n", F64(5.0)}, {"+", false, 3, "", V(-1)}})
                   .Commit().Ptr(),
           });
  testsupport::Outcome got = node_.Eval("return box.space.vals:get(1), box.space.vals:get(2)");
  ASSERT_TRUE(got.ok) << got.message;
  EXPECT_EQ(got.data, Arr({Arr({V(1), F64(2.0), i64min, u64max, dec, uid, F64(3.0)}),
                           Arr({V(2), F64(4.0), V(-2), V(0), dec, uid, F64(5.0)})}));
  EXPECT_EQ(Stored(), StateText(92));
}

// Whole-number doubles inside `any` values (arrays, maps, at any depth) stay
// doubles, in tuples and in update operands alike.
TEST_F(WriterTest, NestedDoublesKeepTheirType) {
  Setup("box.schema.space.create('docs', {format = {{'id', 'unsigned'}, {'doc', 'any'}}}):create_index('pk')");
  const schema::Space docs = SpaceOf("docs", 611, {{"id", "unsigned", false, 0}, {"doc", "any", false, 1}});
  SchemaMap schema = {{"docs", docs}};
  auto w = NewInitedWriter(schema, schema);
  const std::string nested = Arr({F64(-7.0), testsupport::Map({{Str("k"), Arr({V(1), F64(2.0)})}}),
                                   testsupport::Map({{V(3), F64(4.0)}})});
  Feed(*w, {
               Ev(gxr::INSERT, "docs").Tsn(95).At(95).After(Arr({V(1), nested})).Commit().Ptr(),
               Ev(gxr::UPDATE, "docs").Tsn(96).At(96).Key(Arr({V(1)}))
                   .Ops({{"=", false, 2, "", Arr({F64(0.0), Str("x")})}}).Ptr(),
               Ev(gxr::UPSERT, "docs").Tsn(96).At(97).After(Arr({V(2), nested}))
                   .Ops({{"=", false, 2, "", F64(1.0)}}).Commit().Ptr(),
           });
  testsupport::Outcome got = node_.Eval("return box.space.docs:select()");
  ASSERT_TRUE(got.ok) << got.message;
  EXPECT_EQ(got.data, Arr({Arr({Arr({V(1), Arr({F64(0.0), Str("x")})}), Arr({V(2), nested})})}));
}

// Every byte form a source can store reaches the destination unchanged:
// each request is applied to a source storage through the server's C
// functions, sent through the writer as the gateway sends its row, and
// both storages must then hold the same bytes.
TEST_F(WriterTest, RowsKeepEveryByteTheSourceStored) {
  const std::string kSpace =
      "local s = box.schema.space.create('raw', {format = {{name = 'id', type = 'unsigned'}, "
      "{name = 'b', type = 'varbinary'}, {name = 'd', type = 'double'}, {name = 'm', type = 'map'}, "
      "{name = 'x', type = 'decimal'}, {name = 'a', type = 'any', is_nullable = true}}}) s:create_index('pk')";
  testsupport::Node source;
  ASSERT_TRUE(source.Start().ok());
  ASSERT_TRUE(source.Eval(kSpace).ok);
  Setup(kSpace);
  const schema::Space raw = SpaceOf("raw", 620, {{"id", "unsigned", false, 0}, {"b", "varbinary", false, 1},
                                                 {"d", "double", false, 2}, {"m", "map", false, 3},
                                                 {"x", "decimal", false, 4}, {"a", "any", true, 5}});
  SchemaMap schema = {{"raw", raw}};
  auto w = NewInitedWriter(schema, schema);

  const std::string dec150 = testsupport::Ext(1, std::string("\x02\x15\x0c", 3));  // 1.50, scale kept
  const std::string dec250 = testsupport::Ext(1, std::string("\x02\x25\x0c", 3));  // 2.50
  const std::string f32 = std::string("\xca\x40\x20\x00\x00", 5);               // float32 2.5
  const std::string u16 = std::string("\xcd\x00\x07", 3);                       // 7 as uint16
  const std::string i8 = std::string("\xd0\x05", 2);                            // 5 as int8
  const std::string unsorted = Map({{Str("b"), V(1)}, {Str("a"), V(2)}});
  const std::string bin_inside =
      Arr({testsupport::Bin("\x7f"), Map({{Str("z"), testsupport::Bin("\x01\x02")}, {Str("k"), f32}})});
  auto row = [&](int id, const std::string& a) {
    return Arr({V(id), testsupport::Bin(std::string("\x00\xff", 2)), F64(2.0), unsorted, dec150, a});
  };
  // The server's operation list for the source, from the gateway's form.
  auto server_ops = [](const std::vector<WireOp>& ops) {
    std::vector<std::string> list;
    for (const WireOp& o : ops) list.push_back(Arr({Str(o.op), o.by_name ? Str(o.name) : V(o.number), o.value}));
    return Arr(list);
  };
  struct Case {
    const char* what;
    gxr::EventType type;
    std::string tuple_or_key;
    std::vector<WireOp> ops;
    uint32_t base = 1;
  };
  const Case cases[] = {
      {"bin, float64 2.0, unsorted map, decimal scale, bin in any", gxr::REPLACE, row(1, bin_inside), {}},
      {"fields beyond the format, float32, non-minimal integers", gxr::INSERT,
       Arr({u16, testsupport::Bin("b"), F64(-0.0), Map({}), dec250, i8, Nil(), f32, u16}), {}},
      {"replace over an existing row", gxr::REPLACE, row(2, Nil()), {}},
      {"update, fields counted from 0", gxr::UPDATE, Arr({V(1)}),
       {{"=", false, 1, "", testsupport::Bin("\xab\xcd")}, {"+", false, 2, "", F64(0.5)}}, 0},
      {"update, fields counted from 1 and named", gxr::UPDATE, Arr({V(2)}),
       {{"=", false, 5, "", dec250}, {"=", true, 0, "a", Map({{Str("y"), testsupport::Bin("\x00")}, {Str("c"), f32}})}}},
      {"update of a missing key", gxr::UPDATE, Arr({V(99)}), {{"=", false, 2, "", testsupport::Bin("x")}}},
      {"upsert of an existing row", gxr::UPSERT, row(1, Nil()), {{"=", false, 5, "", Arr({testsupport::Bin("\x01")})}}, 0},
      {"upsert of a new row", gxr::UPSERT, row(3, u16), {{"=", false, 6, "", Nil()}}},
      {"delete", gxr::DELETE, Arr({V(2)}), {}},
  };
  const std::string kApply = std::string(testsupport::kDeclareCFunctions) +
      "local kind, a, b, base = ... local ffi = require('ffi') local C = ffi.C "
      "local function p(s) return ffi.cast('const char *', s) end local id = box.space.raw.id local rc "
      "if kind == 'replace' then rc = C.box_replace(id, p(a), p(a) + #a, nil) "
      "elseif kind == 'update' then rc = C.box_update(id, 0, p(a), p(a) + #a, p(b), p(b) + #b, base, nil) "
      "elseif kind == 'upsert' then rc = C.box_upsert(id, 0, p(a), p(a) + #a, p(b), p(b) + #b, base, nil) "
      "else rc = C.box_delete(id, 0, p(a), p(a) + #a, nil) end "
      "if rc ~= 0 then error(box.error.last()) end";
  uint64_t lsn = 200;
  for (const Case& c : cases) {
    const char* kind = c.type == gxr::UPDATE   ? "update"
                       : c.type == gxr::UPSERT ? "upsert"
                       : c.type == gxr::DELETE ? "delete"
                                               : "replace";
    testsupport::Outcome at_source =
        source.Eval(kApply, Arr({Str(kind), Str(c.tuple_or_key), Str(server_ops(c.ops)), V(c.base)}));
    ASSERT_TRUE(at_source.ok) << c.what << ": " << at_source.message;
    Ev e(c.type, "raw");
    ++lsn;
    e.Tsn(static_cast<int64_t>(lsn)).At(lsn).Commit();
    if (c.type == gxr::UPDATE || c.type == gxr::DELETE) {
      e.Key(c.tuple_or_key);
    } else {
      e.After(c.tuple_or_key);
    }
    if (!c.ops.empty()) e.Ops(c.ops, c.base);
    Feed(*NewInitedWriter(schema, schema), {e.Ptr()});
    testsupport::Outcome want = source.Eval("return box.space.raw:select()");
    testsupport::Outcome got = node_.Eval("return box.space.raw:select()");
    ASSERT_TRUE(want.ok && got.ok) << c.what;
    EXPECT_EQ(testsupport::SpacedHex(got.data), testsupport::SpacedHex(want.data)) << c.what;
  }
  // The first row, spelled out.
  testsupport::Outcome first = node_.Eval("return box.space.raw:get(1)");
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.data, Arr({Arr({V(1), testsupport::Bin("\xab\xcd"), F64(2.5), unsorted, dec150,
                                  Arr({testsupport::Bin("\x01")})})}));
}

// A destination that orders the fields differently gets each field's bytes
// by name; fields beyond the format follow its own.
TEST_F(WriterTest, ReorderedDestinationGetsFieldBytesByName) {
  // Fields by name, in the order given.
  auto ordered = [](std::vector<std::string> names) {
    const std::map<std::string, std::pair<std::string, bool>> types = {
        {"id", {"unsigned", false}}, {"v", {"varbinary", false}}, {"n", {"any", true}}};
    std::vector<schema::Field> fields;
    for (const std::string& name : names) {
      fields.push_back({name, types.at(name).first, types.at(name).second, static_cast<int64_t>(fields.size())});
    }
    return SchemaMap{{"ord2", SpaceOf("ord2", 701, fields)}};
  };
  Setup("box.schema.space.create('ord2', {format = {{'id', 'unsigned'}, {'v', 'varbinary'}, "
        "{'n', 'any', is_nullable = true}}}):create_index('pk')");
  const SchemaMap source = ordered({"id", "n", "v"});
  const SchemaMap dest = ordered({"id", "v", "n"});
  const std::string f32 = std::string("\xca\x40\x20\x00\x00", 5);
  auto w = NewInitedWriter(source, dest);
  Feed(*w, {
               Ev(gxr::INSERT, "ord2").Tsn(64).At(64)
                   .After(Arr({V(1), f32, testsupport::Bin("v"), Str("extra")})).Commit().Ptr(),
               // Source field 1 (from 0) is n, the destination's third.
               Ev(gxr::UPDATE, "ord2").Tsn(65).At(65).Key(Arr({V(2)}))
                   .Ops({{"=", false, 1, "", f32}}, 0).Commit().Ptr(),
           });
  testsupport::Outcome got = node_.Eval("return box.space.ord2:select()");
  ASSERT_TRUE(got.ok) << got.message;
  EXPECT_EQ(got.data, Arr({Arr({Arr({V(1), testsupport::Bin("v"), f32, Str("extra")})})}));
}

// Snapshot rows of two sources share a batch; the closing NOP of one
// source guards only that source's rows.
TEST_F(WriterTest, SnapshotBatchOfTwoSourcesIsGuardedPerSource) {
  constexpr char kOther[] = "bbbbbbbb-0000-4000-8000-000000000002";
  auto w = NewWriter();
  ASSERT_TRUE(w->Rebootstrap({}).ok());
  // This source's load finished before, at the position its NOP carries.
  Setup(fmt::format("box.space._cdc_state:replace{{'{}', {{0, 70}}}}", kSource));
  Ev other(gxr::INSERT, "acc");
  other.Snap().After(Arr({V(2), Str("b"), V(0)}));
  other.e.set_replicasetuuid(kOther);
  const size_t before = node_.Requests();
  Feed(*w, {
               other.Ptr(),
               Ev(gxr::INSERT, "acc").Snap().After(Arr({V(1), Str("a"), V(0)})).Ptr(),
               Ev(gxr::NOP, "").At(70).Ptr(),
           });
  EXPECT_EQ(node_.Requests() - before, 1u);  // one batch
  // The other source's row is stored and its load marked unfinished; this
  // source's row, which its record covers, is not applied again.
  EXPECT_EQ(Text("acc"), "[[2,\"b\",0]]");
  Result<std::vector<State>> st = w->GetWriterState({kSource, kOther});
  ASSERT_TRUE(st.ok()) << st.error().ToString();
  ASSERT_EQ(st->size(), 2u);
  EXPECT_EQ((*st)[0].VClock, (sdk::VClock{0, 70}));
  EXPECT_FALSE((*st)[0].LoadUnfinished);
  EXPECT_TRUE((*st)[1].LoadUnfinished);
}

TEST_F(WriterTest, TruncateOfASpaceTheSchemaLacksIsRefused) {
  auto w = NewWriter();
  Ev ghost(gxr::TRUNCATE, "ghost");
  ghost.At(5);
  Status s = w->Truncate(ghost.e);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "truncate of space ghost refused: not a replicated space of this destination");
  EXPECT_EQ(w->PendingForTest(), "");  // nothing to commit
}

// A storage evaluates one chunk per transaction for as long as it runs:
// the chunk must not use up anything of the server's per evaluation (the
// C functions' declarations fill the FFI's type table when repeated).
TEST_F(WriterTest, ThousandsOfTransactionsOnOneStorage) {
  auto w = NewWriter();
  w->SetOptions({.commit_group_size = 1});  // one evaluation each
  constexpr int kTransactions = 3000;
  std::vector<EventPtr> events;
  for (int i = 1; i <= kTransactions; ++i) {
    events.push_back(Ev(gxr::REPLACE, "acc").Tsn(300 + i).At(static_cast<uint64_t>(300 + i))
                         .After(Arr({V(i), Str("r"), V(i)})).Commit().Ptr());
  }
  const size_t before = node_.Requests();
  Feed(*w, events);
  EXPECT_EQ(node_.Requests() - before, static_cast<size_t>(kTransactions));
  EXPECT_EQ(Stored(), StateText(300 + kTransactions));
}

TEST_F(WriterTest, LargeTransactionIsOneEvaluation) {
  auto w = NewWriter();
  constexpr int kRows = 4000;
  std::vector<EventPtr> events;
  for (int i = 1; i <= kRows; ++i) {
    Ev e(gxr::REPLACE, "acc");
    e.Tsn(100).At(static_cast<uint64_t>(99 + i)).After(Arr({V(i), Str("r"), V(i)}));
    if (i == kRows) e.Commit();
    events.push_back(e.Ptr());
  }
  const size_t before = node_.Requests();
  Feed(*w, events);
  EXPECT_EQ(node_.Requests() - before, 1u);
  testsupport::Outcome n = node_.Eval("return box.space.acc:len()");
  ASSERT_TRUE(n.ok);
  EXPECT_EQ(n.data, Arr({V(kRows)}));
  EXPECT_EQ(Stored(), StateText(99 + kRows));
}

TEST_F(WriterTest, NumberedFieldsFollowTheDestinationFormat) {
  // The destination orders the same fields differently.
  Setup("local s = box.schema.space.create('ord', {format = {{'id', 'unsigned'}, {'cnt', 'integer'}, "
        "{'name', 'string'}}}) s:create_index('pk')");
  SchemaMap source = {{"ord", SpaceOf("ord", 700, {{"id", "unsigned", false, 0}, {"name", "string", false, 1},
                                                   {"cnt", "integer", false, 2}})}};
  SchemaMap dest = {{"ord", SpaceOf("ord", 700, {{"id", "unsigned", false, 0}, {"cnt", "integer", false, 1},
                                                 {"name", "string", false, 2}})}};
  auto w = NewInitedWriter(source, dest);
  Feed(*w, {
               Ev(gxr::INSERT, "ord").Tsn(60).At(60).After(Arr({V(1), Str("a"), V(0)})).Commit().Ptr(),
               // Source field 3 (base 1) is cnt; -1 is the last field wherever it is.
               Ev(gxr::UPDATE, "ord").Tsn(61).At(61).Key(Arr({V(1)}))
                   .Ops({{"+", false, 3, "", V(5)}, {"=", false, -1, "", Str("z")}})
                   .Commit().Ptr(),
               // The same with field numbers counted from 0.
               Ev(gxr::UPDATE, "ord").Tsn(62).At(62).Key(Arr({V(1)})).Ops({{"+", false, 2, "", V(1)}}, 0)
                   .Commit().Ptr(),
               Ev(gxr::UPDATE, "ord").Tsn(63).At(63).Key(Arr({V(1)})).Ops({{"+", true, 0, "cnt", V(1)}})
                   .Commit().Ptr(),
           });
  EXPECT_EQ(Text("ord"), "[[1,7,\"z\"]]");
}

// A field path that starts with a field number names the source's field:
// the destination gets the number of the same field in its own order.
TEST_F(WriterTest, FieldPathsFollowTheDestinationFormat) {
  auto w = NewReorderedWriter();
  Feed(*w, {
               Ev(gxr::INSERT, "doc").Tsn(66).At(66).After(Arr({V(1), Map({{Str("a"), V(1)}}), Str("x")}))
                   .Commit().Ptr(),
               Ev(gxr::UPDATE, "doc").Tsn(67).At(67).Key(Arr({V(1)}))
                   .Ops({{"=", true, 0, "[2].a", V(5)}, {"=", true, 0, "m.b", V(6)}}, 0).Commit().Ptr(),
           });
  EXPECT_EQ(Text("doc"), "[[1,\"x\",{\"a\":5,\"b\":6}]]");
  EXPECT_EQ(Stored(), StateText(67));
}

TEST_F(WriterTest, InterruptedSnapshotLoadIsReportedUnfinished) {
  auto w = NewWriter();
  ASSERT_TRUE(w->Rebootstrap({}).ok());
  EXPECT_EQ(Stored(), "[[\"\",[]]]");
  const size_t before = node_.Requests();
  Feed(*w, {
               Ev(gxr::INSERT, "acc").Snap().After(Arr({V(1), Str("a"), V(0)})).Ptr(),
               Ev(gxr::INSERT, "acc").Snap().After(Arr({V(2), Str("b"), V(0)})).Ptr(),
           });
  EXPECT_EQ(node_.Requests() - before, 1u);  // one batch
  EXPECT_EQ(Text("acc"), "[[1,\"a\",0],[2,\"b\",0]]");
  Result<std::vector<State>> st = w->GetWriterState({kSource, "missing"});
  ASSERT_TRUE(st.ok()) << st.error().ToString();
  ASSERT_EQ(st->size(), 1u);
  EXPECT_TRUE((*st)[0].LoadUnfinished);
  EXPECT_EQ((*st)[0].VClock, sdk::VClock{});

  // The rest of the load and its closing NOP finish it.
  auto next = NewWriter();
  ASSERT_TRUE(next->Rebootstrap({}).ok());
  Feed(*next, {
                  Ev(gxr::INSERT, "acc").Snap().After(Arr({V(1), Str("a"), V(0)})).Ptr(),
                  Ev(gxr::NOP, "").At(70).Ptr(),
              });
  st = next->GetWriterState({kSource});
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(st->size(), 1u);
  EXPECT_FALSE((*st)[0].LoadUnfinished);
  EXPECT_EQ((*st)[0].VClock, (sdk::VClock{0, 70}));
  EXPECT_FALSE(next->GetWriterState({}).ok());
}

// A wipe marks the load of every source replicaset begun (the one asked
// for, and one this storage holds a position of) before it truncates
// anything, and the marks stay: cut after any of its commits, the storage
// holds no position to stream from.
TEST_F(WriterTest, WipeMarksBeforeItTruncatesAndKeepsTheMarks) {
  constexpr char kGone[] = "bbbbbbbb-0000-4000-8000-000000000002";
  auto w = NewWriter();
  Setup(fmt::format("box.space.acc:insert{{1, 'a', 0}} box.space._cdc_state:replace{{'{}', {{0, 7}}}} "
                    "box.space._cdc_state:replace{{'{}', {{0, 3}}}}",
                    kSource, kGone));
  const std::string marks = fmt::format("[[\"{}\",null],[\"{}\",null]]", kSource, kGone);
  node_.FreezeAfterNextCommit();
  std::jthread wipe([&] { EXPECT_TRUE(w->Rebootstrap({kSource}).ok()); });
  const bool frozen = node_.WaitFrozen(std::chrono::seconds(60));
  const std::string state = Stored(), rows = Text("acc");
  node_.Thaw();
  wipe.join();
  ASSERT_TRUE(frozen);
  EXPECT_EQ(state, marks);
  EXPECT_EQ(rows, "[[1,\"a\",0]]");
  EXPECT_EQ(Text("acc"), "[]");
  EXPECT_EQ(Text("logs"), "[]");
  EXPECT_EQ(Stored(), fmt::format("[[\"\",[]],[\"{}\",null],[\"{}\",null]]", kSource, kGone));
}

// A pusher wipes a storage through a writer whose worker already waits for
// events: the wipe touches nothing the worker reads (a race under TSan
// otherwise).
TEST_F(WriterTest, RebootstrapBesideAWaitingWorker) {
  Setup("box.space.acc:insert{1, 'a', 0}");
  auto w = NewWriter();
  auto q = std::make_shared<EventQueue>(4);
  w->Start(q);
  ASSERT_TRUE(w->Rebootstrap({kSource}).ok());
  ASSERT_TRUE(q->Push(Context(), Ev(gxr::INSERT, "acc").Snap().After(Arr({V(2), Str("b"), V(0)})).Ptr()).ok());
  q->Close();
  w->WaitUntilStopped();
  EXPECT_EQ(Text("acc"), "[[2,\"b\",0]]");
}

TEST_F(WriterTest, PositionOnlyEventsCostNoEvaluationEach) {
  auto w = NewWriter();
  const size_t before = node_.Requests();
  Feed(*w, {
               Ev(gxr::NOP, "").At(80).Ptr(),
               Ev(gxr::NOP, "").At(81).Ptr(),
               Ev(gxr::VCLOCK, "").At(82).Ptr(),  // moves the signature only
               Ev(gxr::NOP, "").At(83).Ptr(),
           });
  EXPECT_LE(node_.Requests() - before, 1u);
  EXPECT_EQ(Stored(), StateText(83));
  EXPECT_EQ(w->Signature().at(kSource), 83u);
  // An older NOP never moves the position back.
  Feed(*NewWriter(), {Ev(gxr::NOP, "").At(70).Ptr()});
  EXPECT_EQ(Stored(), StateText(83));
}

// A source transaction of VCLOCK events only (rows the source took from a
// destination) stores its position, behind transactions of its source in
// the same group and alone.
TEST_F(WriterTest, TransactionOfVClocksOnlyStoresItsPosition) {
  Setup("box.space.acc:insert{1, 'a', 0}");
  auto vclock_row = [](int64_t tsn, uint64_t lsn) { return Ev(gxr::VCLOCK, "").Tsn(tsn).At(lsn); };
  Feed(*NewWriter(), {Plus(90, 90, 1, 1).Commit().Ptr(), vclock_row(91, 91).Ptr(), vclock_row(91, 92).Commit().Ptr()});
  EXPECT_EQ(Text("acc"), "[[1,\"a\",1]]");
  EXPECT_EQ(Stored(), StateText(92));
  Feed(*NewWriter(), {vclock_row(93, 93).Ptr(), vclock_row(93, 94).Commit().Ptr()});
  EXPECT_EQ(Stored(), StateText(94));
}

// A stream that goes quiet after a position whose store failed: the
// writer stores it within the next interval without any further event.
TEST_F(WriterTest, QuietQueueStoresTheLastPositionAfterAFailedStore) {
  auto w = NewWriter();
  auto q = std::make_shared<EventQueue>(4);
  node_.FailNextEvals(1, 32, "storage is busy");
  w->Start(q);
  ASSERT_TRUE(q->Push(Context(), Ev(gxr::NOP, "").At(80).Ptr()).ok());
  // Each probe follows a request the storage finished (safety net: 60 s).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (size_t seen = node_.Handled(); Stored() != StateText(80); seen = node_.Handled()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the position was never stored";
    (void)node_.WaitHandled(seen, std::chrono::seconds(1));
  }
  q->Close();
  w->WaitUntilStopped();
  EXPECT_TRUE(w->LeftWork().key.empty());
}

// The last positions of a stream that goes quiet are stored without a
// further event and with the queue open: one that arrives less than a
// second after the last store (it waits for the interval), also after a
// committed transaction of this writer that came between.
TEST_F(WriterTest, QuietQueueStoresTheLastPositionSoonAfterAStore) {
  Setup("box.space.acc:insert{1, 'a', 0}");
  auto w = NewWriter();
  auto q = std::make_shared<EventQueue>(4);
  w->Start(q);
  // Each probe follows a request the storage finished (safety net: 60 s).
  auto wait_stored = [&](uint64_t lsn) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (size_t seen = node_.Handled(); Stored() != StateText(lsn); seen = node_.Handled()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      (void)node_.WaitHandled(seen, std::chrono::seconds(1));
    }
    return true;
  };
  ASSERT_TRUE(q->Push(Context(), Ev(gxr::NOP, "").At(80).Ptr()).ok());
  ASSERT_TRUE(wait_stored(80)) << Stored();
  ASSERT_TRUE(q->Push(Context(), Ev(gxr::NOP, "").At(81).Ptr()).ok());
  ASSERT_TRUE(wait_stored(81)) << Stored();
  ASSERT_TRUE(q->Push(Context(), Plus(82, 82, 1, 1).Commit().Ptr()).ok());
  ASSERT_TRUE(q->Push(Context(), Ev(gxr::NOP, "").At(83).Ptr()).ok());
  ASSERT_TRUE(wait_stored(83)) << Stored();
  EXPECT_EQ(Text("acc"), "[[1,\"a\",1]]");
  q->Close();
  w->WaitUntilStopped();
}

// A writer that sees a source transaction in part (its rows of a
// transaction spread over the destination replicasets), or only its final
// position, warns of nothing; an event that was lost or came twice is
// still a mismatch.
TEST_F(WriterTest, SignatureCheckOfPartsOfTransactions) {
  // The transaction's commit marker or a position NOP: a final vclock
  // without a row of its own.
  auto mark = [](std::optional<int64_t> tsn, uint64_t lsn) {
    Ev e(gxr::NOP, "");
    e.At(lsn);
    e.e.set_lsn(0);
    if (tsn) e.Tsn(*tsn).Commit();
    return e.Ptr();
  };
  auto vclock_row = [](int64_t tsn, uint64_t lsn) {
    Ev e(gxr::VCLOCK, "");
    return e.Tsn(tsn).At(lsn).Ptr();
  };
  struct Case {
    const char* name;
    std::vector<EventPtr> events;  // after a transaction of one row at LSN 9
    uint64_t mismatches;
  };
  const std::vector<Case> cases = {
      {"last row only", {Plus(10, 12, 1, 1).Commit().Ptr()}, 0},
      {"middle row and the commit marker", {Plus(10, 11, 1, 1).Ptr(), mark(10, 13)}, 0},
      {"position of transactions elsewhere", {mark(std::nullopt, 20), Plus(21, 21, 1, 1).Commit().Ptr()}, 0},
      {"rows of a transaction the destination wrote",
       {vclock_row(10, 10), vclock_row(10, 11), vclock_row(10, 12)}, 0},
      {"a transaction lost", {Plus(11, 11, 1, 1).Commit().Ptr()}, 1},
      {"a transaction twice", {Plus(9, 9, 1, 1).Commit().Ptr()}, 1},
      {"a position going back", {mark(std::nullopt, 5)}, 1},
      {"a VCLOCK row below the last position", {vclock_row(5, 5)}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = reporter::R().Get("SignatureMismatch");
    std::vector<EventPtr> events = {Plus(9, 9, 1, 1).Commit().Ptr()};
    events.insert(events.end(), c.events.begin(), c.events.end());
    Feed(*NewWriter(), events);
    EXPECT_EQ(reporter::R().Get("SignatureMismatch") - before, c.mismatches);
  }
}

// The fatal entries of a writer name the transaction (source replicaset,
// TSN, first and last LSN), not the chunk: an event of no transaction while
// one is open, and a change that cannot be written (a field path whose
// leading field number cannot follow a reordered destination).
using WriterDeathTest = WriterTest;

TEST_F(WriterDeathTest, FatalEntriesNameTheTransaction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  log::Settings settings;
  settings.sampling = false;
  const log::Logger to_stderr = *log::Build(settings);
  const std::string source = fmt::format("source replicaset {}, ", kSource);

  auto w = NewWriter();
  w->SetLogger(to_stderr);
  EXPECT_EXIT(Feed(*w, {Plus(40, 41, 1, 1).Ptr(), Plus(40, 42, 1, 1).Ptr(), Ev(gxr::NOP, "").At(43).Ptr()}),
              ::testing::ExitedWithCode(1),
              "Uncommitted transaction found.*transaction of " + source + "TSN 40, LSN 41 to 42");

  auto reordered = NewReorderedWriter();
  reordered->SetLogger(to_stderr);
  EXPECT_EXIT(Feed(*reordered, {Ev(gxr::INSERT, "doc").Tsn(50).At(50).After(Arr({V(1), Map({}), Str("x")})).Ptr(),
                                Ev(gxr::UPDATE, "doc").Tsn(50).At(51).Key(Arr({V(1)}))
                                    .Ops({{"=", true, 0, "[x].a", V(5)}}).Commit().Ptr()}),
              ::testing::ExitedWithCode(1),
              "Failed to write event.*update of space doc refused: the field path \\[x\\].a.*"
              "transaction of " + source + "TSN 50, LSN 50 to 51");
}

}  // namespace
}  // namespace gxr::klpusher::writer::testing
