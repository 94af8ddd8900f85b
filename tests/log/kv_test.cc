/*
 * Tests KvLogger, which passes a message and key-value fields to a handler. A default-constructed
 * logger has no handler and drops everything. Each With call returns a new logger whose bound
 * fields come before the call's own fields, in binding order. StdKvHandler::Format renders one
 * text line, and the process default logger can be swapped and used from many threads at once.
 */
#include "log/kv.h"

#include <gtest/gtest.h>

#include <thread>

namespace gxr::log {
namespace {

TEST(KvLoggerTest, NoHandlerDropsEverything) {
  KvLogger none;
  EXPECT_TRUE(none.Discards());
  EXPECT_FALSE(none.Enabled(Level::kError));
  // With on a discarding logger still returns a logger that can be called.
  none.With({String("uuid", "u")}).Error("x", String("k", "v"));  // must not crash
}

TEST(KvLoggerTest, BoundFieldsComeFirstAndLevelsFilter) {
  auto h = std::make_shared<RecordingKvHandler>(Level::kInfo);
  KvLogger root(h);
  KvLogger replica = root.With({String("replicaset_uuid", "rs")}).With({String("instance_uuid", "i1")});
  // The handler was made with a minimum of kInfo, so this Debug record is dropped.
  replica.Debug("dropped");
  replica.Info("unable to subscribe", String("error", "boom"));
  root.Warn("plain");
  auto recs = h->Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].msg, "unable to subscribe");
  ASSERT_EQ(recs[0].fields.size(), 3u);
  EXPECT_EQ(recs[0].fields[0].key, "replicaset_uuid");
  EXPECT_EQ(recs[0].fields[1].key, "instance_uuid");
  EXPECT_EQ(recs[0].fields[2].key, "error");
  EXPECT_EQ(std::get<std::string>(recs[0].fields[2].value), "boom");
  // With leaves root unchanged, so root's record carries no bound fields.
  EXPECT_TRUE(recs[1].fields.empty());
}

TEST(KvLoggerTest, StdFormat) {
  EXPECT_EQ(StdKvHandler::Format(Level::kError, "bad row",
                                 {String("error", "unexpected EOF"), Uint("lsn", 5u),
                                  Any("vclock", nlohmann::json::array({1, 2})), String("uuid", "abc")}),
            R"(ERROR bad row error="unexpected EOF" lsn=5 vclock=[1,2] uuid=abc)");
  EXPECT_EQ(StdKvHandler::Format(Level::kDebug, "m", {String("e", "")}), R"(DEBUG m e="")");
}

TEST(KvLoggerTest, DefaultIsReplaceableFromManyThreads) {
  auto h = std::make_shared<RecordingKvHandler>();
  // SetDefaultKv returns the previous default, which is restored at the end so other tests are
  // unaffected.
  KvLogger before = SetDefaultKv(KvLogger(h));
  EXPECT_FALSE(before.Discards());
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([] {
      for (int j = 0; j < 100; ++j) DefaultKv().Error("decode failed");
    });
  }
  for (auto& t : ts) t.join();
  // 4 threads times 100 calls is 400, so no record is lost while the default is read concurrently.
  EXPECT_EQ(h->Records().size(), 400u);
  SetDefaultKv(before);
}

}  // namespace
}  // namespace gxr::log
