#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/closable_queue.h"
#include "connector/errors.h"
#include "replica/bxp_consumer.h"
#include "replica/bxp_consumer_factory.h"
#include "tests/replica/test_util.h"

namespace gxr::replica {
namespace {

using namespace std::chrono_literals;
using testsupport::Ack;
using testsupport::ReplicationServer;
using testsupport::VclockMap;
using testing::Collector;
using testing::InsertRow;

class ConsumerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start().ok());
    factory_ = std::make_unique<BxpConsumerFactory>(server_.Address(), testing::TestDialOpts());
    auto c = factory_->Create(Context());
    ASSERT_TRUE(c.ok()) << c.error().ToString();
    consumer_ = std::move(*c);
  }

  SubscribeOpts Opts(std::vector<uint64_t> vclock, bool anon = true) {
    SubscribeOpts o;
    o.InstanceUUID = "11111111-1111-1111-1111-111111111111";
    o.ReplicasetUUID = "22222222-2222-2222-2222-222222222222";
    o.Vclock = Vclock::FromList(vclock).value();
    o.Anon = anon;
    return o;
  }

  // A handler that outlives every consumer of the test.
  Collector& NewCollector() { return collectors_.emplace_back(); }

  testsupport::BxpTestServer server_;
  ReplicationServer repl_{server_};
  std::list<Collector> collectors_;
  std::unique_ptr<BxpConsumerFactory> factory_;
  std::unique_ptr<Consumer> consumer_;  // destroyed first: its reader may still hand packets
};

TEST_F(ConsumerTest, SubscribeSendsVclockAndReturnsTheServers) {
  repl_.SetSubscribe({VclockMap{{1, 10}, {3, 7}}, std::nullopt, {}});
  Collector& c = NewCollector();
  auto v = consumer_->Subscribe(Context(), c, Opts({0, 5, 0, 9}));
  ASSERT_TRUE(v.ok()) << v.error().ToString();
  EXPECT_EQ(v->String(), "[0 10 0 7]");
  EXPECT_EQ(v->capacity(), 32u);

  ASSERT_TRUE(repl_.WaitSubscribes(1, 30s));
  const auto sub = repl_.Subscribes()[0];
  EXPECT_EQ(sub.sync, 1u);  // the first request on a connection
  EXPECT_EQ(sub.instance_uuid, "11111111-1111-1111-1111-111111111111");
  EXPECT_EQ(sub.replicaset_uuid, "22222222-2222-2222-2222-222222222222");
  EXPECT_EQ(sub.vclock, (VclockMap{{1, 5}, {2, 0}, {3, 9}}));
  EXPECT_EQ(sub.anon, true);
  EXPECT_EQ(sub.keys, (std::vector<uint64_t>{0x24, 0x25, 0x26, 0x50}));

  // A second request while the subscription runs is refused and leaves it
  // running.
  Collector& other = NewCollector();
  auto second = consumer_->Subscribe(Context(), other, Opts({0}));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().ToString(), "concurrent requests are not supported");
  repl_.StreamRows({InsertRow(1, 11)});
  ASSERT_TRUE(c.WaitCount(1));
  EXPECT_EQ(c.Texts()[0].rfind("Packet{Header: Header{Code: Insert, ReplicaID: 1, Lsn: 11", 0), 0u);

  // The stream ends with the end of the connection: the last packet.
  repl_.StreamClose();
  ASSERT_TRUE(c.WaitDone());
  EXPECT_EQ(c.Texts().back(), "Packet{Error: EOF}");
}

TEST_F(ConsumerTest, RegisteredSubscribeLeavesTheAnonymousKeyOut) {
  Collector& c = NewCollector();
  ASSERT_TRUE(consumer_->Subscribe(Context(), c, Opts({7}, false)).ok());
  ASSERT_TRUE(repl_.WaitSubscribes(1, 30s));
  const auto sub = repl_.Subscribes()[0];
  EXPECT_EQ(sub.anon, std::nullopt);
  EXPECT_EQ(sub.vclock, VclockMap{});  // [7]: component 0 is never sent
}

TEST_F(ConsumerTest, FirstReplyErrors) {
  struct Case {
    const char* name;
    testsupport::SubscribeScript script;
    std::string error;
  };
  const std::string other_sync_reply =
      testsupport::FrameBytes(testsupport::ReplyHeader(0x8000 | 1, 99), testsupport::ErrorBody(1, "not mine", false));
  const std::vector<Case> cases = {
      {"error reply", {{}, testsupport::ErrorReply{40, "Missing .xlog file between LSN 5 and 9 (xloggap)", false}, {}},
       "korvel error: Missing .xlog file between LSN 5 and 9 (xloggap)"},
      {"reply to another sync first", {{{1, 4}}, std::nullopt, {other_sync_reply}}, ""},
  };
  for (const auto& c : cases) {
    repl_.SetSubscribe(c.script);
    auto f = factory_->Create(Context());
    ASSERT_TRUE(f.ok());
    Collector& col = NewCollector();
    auto v = (*f)->Subscribe(Context(), col, Opts({0}));
    if (c.error.empty()) {
      ASSERT_TRUE(v.ok()) << c.name << ": " << v.error().ToString();
      EXPECT_EQ(v->String(), "[0 4]") << c.name;
    } else {
      ASSERT_FALSE(v.ok()) << c.name;
      EXPECT_EQ(v.error().ToString(), c.error) << c.name;
      const korvel::Error* se = v.error().As<korvel::Error>();
      ASSERT_NE(se, nullptr) << c.name;
      EXPECT_EQ(se->code, 40u);
    }
  }
}

// Answers scripted by hand: the first reply's body decides the outcome.
TEST_F(ConsumerTest, ReplyBodies) {
  struct Case {
    const char* name;
    uint32_t code;
    std::string body;
    std::string want;  // vclock text or error text
    bool ok;
  };
  using testsupport::BodyMap;
  using testsupport::PackStr;
  using testsupport::PackUint;
  const std::vector<Case> cases = {
      {"vclock", 0, BodyMap({{0x26, testsupport::VclockMapBytes({{1, 10}, {3, 7}})}}), "[0 10 0 7]", true},
      {"vclock among other keys", 0,
       BodyMap({{0x31, PackStr("x")}, {0x26, testsupport::VclockMapBytes({{2, 1}})}, {0x99, PackUint(1)}}),
       "[0 0 1]", true},
      {"no vclock", 0, BodyMap({{0x30, PackUint(1)}}), "vclock response has not BXP_VLOCK", false},
      {"no body", 0, "", "vclock response has not BXP_VLOCK", false},
      {"vclock id beyond 31", 0, BodyMap({{0x26, testsupport::VclockMapBytes({{32, 1}})}}),
       "vclock response has not BXP_VLOCK", false},
      {"push instead of OK", 0x80, BodyMap({}), "unexpected response code: 128", false},
      {"error with stack", 0x8000 | 3,
       testsupport::ErrorBody(3, "plain text", true), "", false},
      {"error without text", 0x8000 | 3, BodyMap({{0x99, PackUint(1)}}), "failed to read an error from Korvel",
       false},
  };
  for (const auto& c : cases) {
    server_.Script(66, [&](testsupport::Session& s, const testsupport::Frame& f) {
      s.SendFrame(testsupport::ReplyHeader(c.code, f.sync), c.body);
    });
    auto f = factory_->Create(Context());
    ASSERT_TRUE(f.ok());
    Collector& col = NewCollector();
    auto v = (*f)->Subscribe(Context(), col, Opts({0}));
    if (c.ok) {
      ASSERT_TRUE(v.ok()) << c.name << ": " << v.error().ToString();
      EXPECT_EQ(v->String(), c.want) << c.name;
    } else if (c.want.empty()) {
      ASSERT_FALSE(v.ok()) << c.name;
      // The stack's text wins over the plain message.
      EXPECT_EQ(v.error().ToString().rfind("korvel error: plain text (ClientError, code 0x3), see ", 0), 0u)
          << v.error().ToString();
    } else {
      ASSERT_FALSE(v.ok()) << c.name;
      EXPECT_EQ(v.error().ToString(), c.want) << c.name;
    }
  }
}

TEST_F(ConsumerTest, SnapshotEndsWithAnEmptyPacket) {
  repl_.SetSnapshot({VclockMap{{1, 100}}, std::nullopt, {InsertRow(1, 5), InsertRow(1, 150)}, true});
  Collector& c = NewCollector();
  auto v = consumer_->FetchSnapshot(Context(), c);
  ASSERT_TRUE(v.ok()) << v.error().ToString();
  EXPECT_EQ(v->String(), "[0 100]");
  ASSERT_TRUE(c.WaitDone());
  const auto texts = c.Texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[2], "Packet{}");
  c.With([](std::vector<Packet>& ps) {
    EXPECT_TRUE(ps[2].Empty());
    EXPECT_EQ(ps[0].Header.Lsn, 5u);
    EXPECT_EQ(ps[0].Request->Code(), requests::Code::kInsert);
    return 0;
  });
  // The request body: {0x06: 0 as 0xce 00 00 00 00}.
  const auto frames = server_.Received();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().code, 69u);
  EXPECT_EQ(frames.back().body_raw, std::string("\x81\x06\xce\x00\x00\x00\x00", 7));

  // The connection stays usable after a snapshot ended by itself.
  Collector& next = NewCollector();
  ASSERT_TRUE(consumer_->FetchSnapshot(Context(), next).ok());
  ASSERT_TRUE(next.WaitDone());
  EXPECT_EQ(next.Texts().size(), 3u);
  EXPECT_EQ(dynamic_cast<BxpConsumer&>(*consumer_).LastRequestIdForTest(), 2u);
}

TEST_F(ConsumerTest, JoinNeedsTwoEndMarks) {
  testsupport::JoinScript script;
  script.vclock = {{1, 3}};
  script.initial_rows = {InsertRow(1, 1), InsertRow(1, 2)};
  script.final_rows = {InsertRow(1, 3)};
  repl_.SetJoin(script);
  Collector& c = NewCollector();
  auto v = consumer_->Join(Context(), c, "33333333-3333-3333-3333-333333333333");
  ASSERT_TRUE(v.ok()) << v.error().ToString();
  ASSERT_TRUE(c.WaitDone());
  const auto texts = c.Texts();
  ASSERT_EQ(texts.size(), 4u);  // three rows across the first end mark, then the end
  EXPECT_EQ(texts[3], "Packet{}");
  ASSERT_EQ(repl_.Joins().size(), 1u);
  EXPECT_EQ(repl_.Joins()[0].uuid, "33333333-3333-3333-3333-333333333333");
}

TEST_F(ConsumerTest, RowsAndStreamErrors) {
  Collector& c = NewCollector();
  ASSERT_TRUE(consumer_->Subscribe(Context(), c, Opts({0})).ok());
  testsupport::RowHeader plain;
  plain.replica_id = 1;
  plain.lsn = 2;
  const std::string bad_row = testsupport::RowFrame(plain, testsupport::BodyMap({{0x10, testsupport::PackUint(512)}}));
  testsupport::RowHeader with_sync = plain;
  with_sync.sync = 77;
  with_sync.lsn = 3;
  repl_.StreamRows({
      InsertRow(1, 1),
      bad_row,                                   // decoding fails: handed on with its error
      testsupport::RowFrame(with_sync, testsupport::InsertBody(512, testsupport::PackUint(1))),  // another sync: dropped
      testsupport::HeartbeatFrame(),                 // no LSN: not a row
      InsertRow(1, 4),
  });
  // A frame claiming more than 1 GiB ends the stream without allocating it.
  repl_.StreamPartial(std::string("\xce\x40\x00\x00\x01", 5), 5);
  ASSERT_TRUE(c.WaitCount(4));
  const auto texts = c.Texts();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_NE(texts[0].find("Lsn: 1"), std::string::npos);
  EXPECT_NE(texts[1].find("Error: BXP_INSERT have no BXP_TUPLE"), std::string::npos);
  EXPECT_NE(texts[2].find("Lsn: 4"), std::string::npos);
  EXPECT_EQ(texts[3], "Packet{Error: replication frame of 1073741825 bytes exceeds the limit of 1073741824 bytes}");
}

TEST_F(ConsumerTest, StreamCutInsideAFrame) {
  Collector& c = NewCollector();
  ASSERT_TRUE(consumer_->Subscribe(Context(), c, Opts({0})).ok());
  repl_.StreamCloseMidFrame(InsertRow(1, 1), 9);
  ASSERT_TRUE(c.WaitDone());
  EXPECT_EQ(c.Texts().back(), "Packet{Error: unexpected EOF}");
}

TEST_F(ConsumerTest, ZeroLengthFrameReadsAsEndOfStream) {
  Collector& c = NewCollector();
  ASSERT_TRUE(consumer_->Subscribe(Context(), c, Opts({0})).ok());
  repl_.Stream(std::string("\xce\x00\x00\x00\x00", 5));
  ASSERT_TRUE(c.WaitDone());
  EXPECT_EQ(c.Texts().back(), "Packet{Error: EOF}");
}

TEST_F(ConsumerTest, AcknowledgementsEverySecondWithoutHeartbeats) {
  repl_.SetSubscribe({VclockMap{{1, 10}}, std::nullopt, {}});
  Collector& c = NewCollector();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(consumer_->Subscribe(Context(), c, Opts({0, 10})).ok());
  repl_.StreamRows({InsertRow(1, 11), InsertRow(2, 5), InsertRow(1, 9)});
  // The acknowledgements keep coming, never sooner than a second apart. The
  // server stamps each one when it reads it, which a loaded machine may
  // delay by any amount, so the gap between two stamps proves nothing; the
  // n-th acknowledgement, though, cannot arrive before n periods have
  // passed since the subscription began. The wait is a safety net, not a
  // measure.
  ASSERT_TRUE(repl_.WaitAcks(3, 30s));
  const auto acks = repl_.Acks();
  for (size_t i = 0; i < 3; ++i) EXPECT_GE(acks[i].at - start, std::chrono::seconds(static_cast<int64_t>(i + 1))) << i;
  EXPECT_FALSE(acks[2].sync.has_value());
  // The highest LSN per replica id received so far, from the server's own:
  // waited for, since the reader may take the rows in after some of the
  // acknowledgements went out.
  EXPECT_TRUE(repl_.WaitAck([](const Ack& a) { return a.vclock == VclockMap{{1, 11}, {2, 5}}; }, 30s));
}

TEST_F(ConsumerTest, HeartbeatIsAcknowledgedAtOnce) {
  repl_.SetSubscribe({VclockMap{{1, 10}}, std::nullopt, {}});
  Collector& c = NewCollector();
  SubscribeOpts opts = Opts({0, 10});
  opts.ReplicationTimeout = 60s;  // any acknowledgement seen here answers a heartbeat
  ASSERT_TRUE(consumer_->Subscribe(Context(), c, opts).ok());
  repl_.StreamRows({InsertRow(1, 11), InsertRow(1, 12), InsertRow(3, 2), testsupport::HeartbeatFrame(),
                    InsertRow(1, 13)});
  ASSERT_TRUE(repl_.WaitAcks(1, 30s));
  // It carries every row read before the heartbeat; the reader goes on
  // meanwhile, so the row after it may be in as well.
  const VclockMap acked = repl_.Acks()[0].vclock;
  EXPECT_TRUE(acked == (VclockMap{{1, 12}, {2, 0}, {3, 2}}) || acked == (VclockMap{{1, 13}, {2, 0}, {3, 2}}))
      << ::testing::PrintToString(acked);
  // The handler runs apart from the reader that answers the heartbeat: the
  // row after it shows, in order, that the heartbeat was not handed on.
  ASSERT_TRUE(c.WaitCount(4));
  const auto texts = c.Texts();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_NE(texts[3].find("Lsn: 13"), std::string::npos) << texts[3];
}

// Heartbeats that keep coming within a period leave the timer nothing to
// do: each one is answered at once and starts a new period, so every
// acknowledgement after the first (the timer's) follows a heartbeat of its
// own. A timer that kept its own schedule would slip an acknowledgement in
// between. Only the order of events is checked; the period is ten times
// the pause before each heartbeat, so that a loaded machine that delays a
// heartbeat does not let the timer's period run out first.
TEST_F(ConsumerTest, HeartbeatRestartsThePeriod) {
  Collector& c = NewCollector();
  SubscribeOpts opts = Opts({0});
  opts.ReplicationTimeout = 2s;
  ASSERT_TRUE(consumer_->Subscribe(Context(), c, opts).ok());
  ASSERT_TRUE(repl_.WaitAcks(1, 30s));
  // Each heartbeat a tenth of the period after the previous
  // acknowledgement, for longer than one period in all.
  constexpr size_t kHeartbeats = 12;
  // Shared with the server's timer thread, which may outlive a failed test.
  struct Sent {
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> at;  // guarded by mu
  };
  auto log = std::make_shared<Sent>();
  for (size_t i = 0; i < kHeartbeats; ++i) {
    ASSERT_TRUE(repl_.WaitAcks(i + 1, 30s));
    server_.After(200ms, [this, log] {
      {
        std::lock_guard lock(log->mu);
        log->at.push_back(std::chrono::steady_clock::now());
      }
      repl_.Stream(testsupport::HeartbeatFrame());
    });
  }
  ASSERT_TRUE(repl_.WaitAcks(kHeartbeats + 1, 30s));
  const auto acks = repl_.Acks();
  std::lock_guard lock(log->mu);
  const auto& sent = log->at;
  ASSERT_EQ(sent.size(), kHeartbeats);
  for (size_t i = 1; i < acks.size() && i <= kHeartbeats; ++i) {
    // Acknowledgement i answers heartbeat i - 1 and comes before the next.
    EXPECT_LT(sent[i - 1], acks[i].at) << i;
    if (i < kHeartbeats) {
      EXPECT_LT(acks[i].at, sent[i]) << i;
    }
  }
}

// A handler that stops taking packets: the request's context ending (or
// Cancel) must still let the reader finish and free the slot.
TEST_F(ConsumerTest, StoppedHandlerDoesNotKeepTheReader) {
  ClosableQueue<Packet> handoff(0);
  PacketHandleFunc blocking([&](const Context& ctx, Packet p) { (void)handoff.Push(ctx, std::move(p)); });
  CancelSource request;
  ASSERT_TRUE(consumer_->Subscribe(request.ctx(), blocking, Opts({0})).ok());
  repl_.StreamRows({InsertRow(1, 1), InsertRow(1, 2)});
  auto first = handoff.Pop();
  ASSERT_TRUE(first.ok());
  // Nobody takes the second row; the request's context ends.
  request.Cancel();
  consumer_->Cancel();  // returns once the reader has ended
  Collector& next = NewCollector();
  auto again = consumer_->Subscribe(Context(), next, Opts({0}));
  // The slot is free again; the connection was closed with the request.
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().ToString(), "concurrent requests are not supported");
}

TEST_F(ConsumerTest, CancelEndsASilentSubscription) {
  Collector& c = NewCollector();
  ASSERT_TRUE(consumer_->Subscribe(Context(), c, Opts({0})).ok());
  std::thread canceller([&] { consumer_->Cancel(); });
  ASSERT_TRUE(c.WaitDone(30s));
  canceller.join();
  EXPECT_EQ(c.Texts().back(), "Packet{Error: canceled}");
}

TEST_F(ConsumerTest, ContextEndDuringTheFirstReply) {
  server_.Script(66, testsupport::answers::NoReply());
  CancelSource request = CancelSource::WithTimeout(Context(), 200ms);
  Collector& c = NewCollector();
  auto v = consumer_->Subscribe(request.ctx(), c, Opts({0}));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().ToString(), "context deadline exceeded");
  EXPECT_EQ(c.Texts().size(), 0u);  // no reader was started
}

TEST_F(ConsumerTest, FactoryCloseWakesTheReader) {
  Collector& c = NewCollector();
  ASSERT_TRUE(consumer_->Subscribe(Context(), c, Opts({0})).ok());
  factory_->Close();
  ASSERT_TRUE(c.WaitDone(30s));
  auto again = factory_->Create(Context());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().ToString(), "factory is already closed");
}

TEST_F(ConsumerTest, FactoryKeepsOneConnection) {
  ASSERT_TRUE(server_.WaitAccepted(1, 30s));
  auto second = factory_->Create(Context());
  ASSERT_TRUE(second.ok());
  // Creating a consumer closed the first one's connection.
  Collector& c = NewCollector();
  EXPECT_FALSE(consumer_->FetchSnapshot(Context(), c).ok());
  EXPECT_TRUE((*second)->FetchSnapshot(Context(), c).ok());
  ASSERT_TRUE(c.WaitDone());

  server_.StopListening();
  auto refused = factory_->Create(Context());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().ToString().rfind("failed to dial: ", 0), 0u) << refused.error().ToString();
}

}  // namespace
}  // namespace gxr::replica
