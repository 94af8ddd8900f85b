// The replicaset streamer against scripted source instances.

#include "sdk/streamer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connector/constants.h"
#include "connector/extensions.h"
#include "connector/net_conn.h"
#include "connector/requests.h"
#include "log/kv.h"
#include "tests/support/cdc_server.h"
#include "tests/support/pack_util.h"
#include "tests/support/patient_dialer.h"
#include "tests/support/source_wal.h"

namespace gxr::sdk {
namespace {

using namespace std::chrono_literals;
using testsupport::CdcInstance;
using testsupport::CdcInstanceOptions;
using testsupport::RowFrame;
using testsupport::RowHeader;
using testsupport::Arr;
using testsupport::Str;
using testsupport::V;

// These are the fixed replicaset and instance identities the scripted sources report; the tests
// compare the streamer's reported identity against them.
constexpr char kRs1[] = "7d3c1f5e-0000-4000-8000-00000000a001";
constexpr char kRs2[] = "7d3c1f5e-0000-4000-8000-00000000a002";
constexpr char kInstA[] = "7d3c1f5e-0000-4000-8000-00000000b001";
constexpr char kInstB[] = "7d3c1f5e-0000-4000-8000-00000000b002";
// This is the upper bound for every wait on a source or a notification, kept generous for loaded
// machines.
constexpr auto kWait = 30s;

// Describes space 512 "tester" with two fields and one unique primary TREE index on field 0.
// ReadsIdentityAndCopiesSchema reads back exactly these values.
testsupport::SpaceDef Tester() {
  testsupport::SpaceDef s;
  s.id = 512;
  s.name = "tester";
  s.field_count = 2;
  s.fields = {{"id", "unsigned"}, {"name", "string"}};
  s.indexes = {testsupport::IndexDef{0, "primary", "TREE", true, {{0, "unsigned"}}}};
  return s;
}

// Starts a source that reports the given identities and serves "tester". A failed start is
// recorded by EXPECT, and the instance is still returned.
std::unique_ptr<CdcInstance> StartInstance(std::string rs, std::string instance) {
  CdcInstanceOptions o;
  o.replicaset_uuid = std::move(rs);
  o.instance_uuid = std::move(instance);
  o.server.spaces = {Tester()};
  auto inst = std::make_unique<CdcInstance>(std::move(o));
  EXPECT_TRUE(inst->Start().ok());
  return inst;
}

// An INSERT row of replica 1 into "tester".
std::string Row(uint64_t lsn) {
  RowHeader h;
  h.code = 2;
  h.replica_id = 1;
  h.lsn = lsn;
  h.timestamp = 1.5;
  // The LSN goes into both the header and the first tuple field. The 1.5 s timestamp is what later
  // checks read as a WALTimestamp of 1500 ms.
  return RowFrame(h, testsupport::InsertBody(512, Arr({V(lsn), Str("x")})));
}

// A snapshot row (no LSN: it does not move the vclock).
std::string SnapRow(uint64_t id) {
  RowHeader h;
  h.code = 2;
  // Only the code is set, so the resulting event's LSN reads 0.
  return RowFrame(h, testsupport::InsertBody(512, Arr({V(id), Str("snap")})));
}

// Collects events; cancels the call after `stop_after` of them.
class Collector final : public ReplicasetApplier {
 public:
  // cancel may be null. In that case the Collector never cancels, and the call ends only on an
  // error or on Close.
  explicit Collector(size_t stop_after, const CancelSource* cancel = nullptr)
      : stop_after_(stop_after), cancel_(cancel) {}
  // Runs on the streaming thread. The event is stored under mu_, then on_event and the
  // notification run outside the lock, so a hook that stops the server or commits to a WAL does
  // not hold it. The call is cancelled once the count reaches stop_after_, and again on any later
  // event.
  Status Apply(const Context&, std::unique_ptr<Event> event) override {
    size_t n;
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(event));
      n = events_.size();
    }
    if (on_event) on_event(n);
    first_.Notify();
    if (n >= stop_after_ && cancel_ != nullptr) cancel_->Cancel();
    return OkStatus();
  }
  std::vector<uint64_t> Lsns() const {
    std::lock_guard lock(mu_);
    std::vector<uint64_t> out;
    for (const auto& e : events_) out.push_back(e->LSN());
    return out;
  }
  std::vector<bool> Snaps() const {
    std::lock_guard lock(mu_);
    std::vector<bool> out;
    for (const auto& e : events_) out.push_back(e->IsSnap());
    return out;
  }
  // Uses at(), so an index past the events collected so far throws instead of reading past the
  // end.
  const Event& at(size_t i) const {
    std::lock_guard lock(mu_);
    return *events_.at(i);
  }
  // Returns true if at least one event arrived within kWait.
  bool WaitFirst() const { return first_.WaitForNotificationWithTimeout(kWait); }

  // Set before the call starts. It receives the number of events collected so far, including the
  // one just stored.
  std::function<void(size_t)> on_event;  // runs on the streaming thread

 private:
  const size_t stop_after_;
  const CancelSource* cancel_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Event>> events_;  // guarded by mu_
  Notification first_;
};

class StreamerTest : public ::testing::Test {
 protected:
  void SetUp() override { korvel::RegisterExtensions(); }
  // With SDK_DUMP_LOG set, a failed test prints the streamer's log.
  void TearDown() override {
    if (HasFailure() && std::getenv("SDK_DUMP_LOG") != nullptr) {
      for (const auto& r : log_->Records()) {
        std::fprintf(stderr, "%s\n", log::StdKvHandler::Format(r.level, r.msg, r.fields).c_str());
      }
    }
  }

  // Options shared by the tests. The 1 ms reconnect sleep keeps resumes quick, and the logger
  // records into log_, which Logged() and TearDown read.
  Options Opts() {
    Options o;
    o.User = "test";
    o.Password = "test-secret";
    o.Anonymous = true;
    o.ReconnectSleep = 1ms;
    o.Logger = log::KvLogger(log_);
    // Without reconnects the connector connection's connect timeout is
    // 500 ms, which a loaded machine ran out before the server's greeting.
    o.DialerForTest = std::make_shared<testsupport::PatientDialer>();
    return o;
  }
  // Returns true if any record logged so far has exactly this message.
  bool Logged(std::string_view msg) const {
    for (const auto& r : log_->Records()) {
      if (r.msg == msg) return true;
    }
    return false;
  }

  std::shared_ptr<log::RecordingKvHandler> log_ = std::make_shared<log::RecordingKvHandler>();
};

// Returns null on failure after recording it, so callers ASSERT_NE before using the result.
std::unique_ptr<ReplicasetCDC> MustStream(const std::vector<std::string>& addrs, Options o) {
  auto s = ReplicasetCDC::NewReplicasetStreamer(addrs, std::move(o));
  EXPECT_TRUE(s.ok()) << s.error().ToString();
  return s.ok() ? std::move(s).value() : nullptr;
}

TEST_F(StreamerTest, ReadsIdentityAndCopiesSchema) {
  auto a = StartInstance(kRs1, kInstA);
  Options o = Opts();
  o.Logger = log::KvLogger();  // no logger: nothing logged, nothing fails
  auto s = MustStream({a->Address()}, o);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GetHost(), a->Address());
  EXPECT_EQ(s->GetReplicasetUUID(), kRs1);
  EXPECT_EQ(s->GetCurrentInstanceUUID(), kInstA);
  // Its client connection and its replication connection.
  EXPECT_TRUE(a->WaitOpenConnections(2, kWait));

  // GetSchema returns a copy by value: this test checks that both the space-keyed and id-keyed
  // maps are filled and describe the same space.
  Schema schema = s->GetSchema();
  ASSERT_EQ(schema.Spaces.count("tester"), 1u);
  ASSERT_EQ(schema.SpacesByID.count(512), 1u);
  const Space& t = schema.Spaces.at("tester");
  EXPECT_EQ(t.ID, 512u);
  EXPECT_EQ(t.FieldsCount, 2u);
  EXPECT_EQ(t.Fields.at("name").ID, 1u);
  EXPECT_EQ(t.FieldsByID.at(0).Name, "id");
  EXPECT_EQ(t.FieldsByID.at(0).Type, "unsigned");
  ASSERT_EQ(t.Indexes.count("primary"), 1u);
  EXPECT_EQ(t.IndexesByID.at(0).Fields, (std::vector<IndexField>{{0, "unsigned"}}));
  EXPECT_EQ(schema.SpacesByID.at(512), t);

  // Copies share nothing with each other or with the connection's schema.
  schema.Spaces.at("tester").Fields.clear();
  schema.SpacesByID.at(512).Name = "changed";
  Schema again = s->GetSchema();
  EXPECT_EQ(again.Spaces.at("tester").Fields.size(), 2u);
  EXPECT_EQ(again.SpacesByID.at(512).Name, "tester");
  EXPECT_EQ(s->CurrentNodeForTest().Schema->spaces_by_id.at(512)->name, "tester");

  EXPECT_TRUE(s->Close().ok());
  // Close ends both connections, the client connection and the replication connection, on the
  // source's side as well.
  EXPECT_TRUE(a->WaitOpenConnections(0, kWait));
}

TEST_F(StreamerTest, InstancesOfDifferentReplicasetsAreRefused) {
  auto a = StartInstance(kRs1, kInstA);
  auto b = StartInstance(kRs2, kInstB);
  // Identities are read from every address before any subscription. A mismatch fails creation,
  // closes both connections, and leaves the second instance without ever seeing a subscribe.
  auto s = ReplicasetCDC::NewReplicasetStreamer({a->Address(), b->Address()}, Opts());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().ToString(),
            std::string("got instances from different replicasets: ") + kRs1 + " and " + kRs2);
  EXPECT_TRUE(a->WaitOpenConnections(0, kWait));
  EXPECT_TRUE(b->WaitOpenConnections(0, kWait));
  EXPECT_EQ(b->replication().Subscribes().size(), 0u);
}

TEST_F(StreamerTest, OpeningErrors) {
  auto a = StartInstance(kRs1, kInstA);
  // An identity that is not text.
  a->server().SetEvalHandler(testsupport::kCdcInstanceUUIDExpr,
                             testsupport::answers::Data(Arr({V(5)})));
  // The array holding 5 cannot be converted to a string, so creation fails with the conversion
  // error wrapped in the identity message.
  auto s = ReplicasetCDC::NewReplicasetStreamer({a->Address()}, Opts());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().ToString(), "can't read instanceUUID from korvel: can't convert 5 to string");

  // The replicaset UUID eval now answers with error 32. Only the message's prefix, which contains
  // the eval's expression, is fixed; the rest is the server's text, so rfind(…, 0) == 0 checks
  // just the start.
  a->server().SetEvalHandler(testsupport::kCdcReplicasetUUIDExpr,
                             testsupport::answers::Error(32, "no box.info"));
  s = ReplicasetCDC::NewReplicasetStreamer({a->Address()}, Opts());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().ToString().rfind(std::string("can't read replicasetUUID from korvel: conn.Eval(") +
                                           testsupport::kCdcReplicasetUUIDExpr + "): ",
                                       0),
            0u)
      << s.error().ToString();
  // A failed creation leaves no connection open on the source.
  EXPECT_TRUE(a->WaitOpenConnections(0, kWait));

  // A wrong password fails the connect itself, and the error message starts with the address that
  // was dialed.
  Options bad = Opts();
  bad.Password = "wrong";
  s = ReplicasetCDC::NewReplicasetStreamer({a->Address()}, bad);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().ToString().rfind("korvel.Connect(" + a->Address() + "): ", 0), 0u);

  // An empty address list fails before anything is dialed.
  EXPECT_EQ(ReplicasetCDC::NewReplicasetStreamer({}, Opts()).error().ToString(), "no instance addresses");
}

// The client connection dials with ConnectTimeout, as the replication
// connection does, not with the half second that a connector connection
// without reconnects would give itself: an instance that answers ID after
// that is opened.
TEST_F(StreamerTest, ClientConnectionDialsWithTheConnectTimeout) {
  // The first ID request is answered only after 1.5 s, with an error for request type 73. Creation
  // still succeeds and reads the identities, so the wait did not end the dial.
  auto a = StartInstance(kRs1, kInstA);
  // The first ID is the client connection's (the replication connection is
  // dialed once the client connection has read the identities).
  a->server().Script(korvel::kCodeId,
                     testsupport::answers::Delayed(1500ms, [](testsupport::Session& s, const testsupport::Frame& f) {
                       s.ReplyError(f.sync, 48, "Unknown request type 73", false);
                     }));
  Options o = Opts();
  // Drops the patient dialer so that the streamer's own dial, bounded by ConnectTimeout, is what
  // gets exercised.
  o.DialerForTest = nullptr;
  o.ConnectTimeout = kWait;
  auto s = MustStream({a->Address()}, o);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GetReplicasetUUID(), kRs1);
}

TEST_F(StreamerTest, UnsetVclockStreamsSnapshotThenSubscribes) {
  auto a = StartInstance(kRs1, kInstA);
  // The snapshot is taken at vclock {1: 5}, holds two snapshot rows and ends on its own. The
  // subscribe answers at {1: 5}, and rows 6 and 7 are queued behind it.
  a->replication().SetSnapshot({{{1, 5}}, std::nullopt, {SnapRow(1), SnapRow(2)}, true});
  a->replication().SetSubscribe({{{1, 5}}, std::nullopt, {}});
  a->replication().StreamRows({Row(6), Row(7)});
  auto s = MustStream({a->Address()}, Opts());
  ASSERT_NE(s, nullptr);

  CancelSource cancel;
  Collector events(4, &cancel);
  // With no vclock, the call streams the snapshot first and then subscribes from the snapshot's
  // vclock. Four events, two snapshot rows plus rows 6 and 7, trigger the cancel.
  Status st = s->GetEvents(cancel.ctx(), std::nullopt, events);
  EXPECT_TRUE(st.ok()) << st.error().ToString();  // a cancelled call is no failure
  EXPECT_EQ(events.Snaps(), (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(events.Lsns(), (std::vector<uint64_t>{0, 0, 6, 7}));
  EXPECT_EQ(events.at(0).SpaceName(), "tester");
  // Replica 1's LSN 6 sits at index 1; index 0 is the local component and stays 0.
  EXPECT_EQ(events.at(2).VClock(), (VClock{0, 6}));
  EXPECT_EQ(events.at(2).WALTimestamp().time_since_epoch(), 1500ms);
  auto subs = a->replication().Subscribes();
  ASSERT_EQ(subs.size(), 1u);
  // The subscribe was sent at the snapshot's vclock, {1: 5}, so the rows resume at 6 and only one
  // snapshot was taken.
  EXPECT_EQ(subs[0].vclock, (testsupport::VclockMap{{1, 5}}));
  EXPECT_EQ(a->replication().Snapshots(), 1u);
  // Cancellation is logged, yet the call still returns OK.
  EXPECT_TRUE(Logged("context canceled"));

  // With a vclock the call subscribes at once. The row is queued only once
  // the new subscription runs: the previous stream's connection is still
  // open and would otherwise take it.
  CancelSource cancel2;
  Collector more(1, &cancel2);
  Status st2;
  std::thread second([&] { st2 = s->GetEvents(cancel2.ctx(), VClock{0, 7}, more); });
  // Waits until the second subscription has reached the source before queuing row 8, so that row
  // goes to the new stream.
  EXPECT_TRUE(a->replication().WaitSubscribes(2, kWait));
  a->replication().StreamRows({Row(8)});
  second.join();
  EXPECT_TRUE(st2.ok());
  EXPECT_EQ(more.Lsns(), (std::vector<uint64_t>{8}));
  EXPECT_EQ(a->replication().Snapshots(), 1u);
  subs = a->replication().Subscribes();
  ASSERT_EQ(subs.size(), 2u);
  // The given vclock {0, 7} is sent as {1: 7}, and no second snapshot was fetched.
  EXPECT_EQ(subs[1].vclock, (testsupport::VclockMap{{1, 7}}));
}

TEST_F(StreamerTest, CancelDuringTheFirstSnapshotIsNoFailure) {
  auto a = StartInstance(kRs1, kInstA);
  // A snapshot that does not end by itself.
  a->replication().SetSnapshot({{{1, 5}}, std::nullopt, {SnapRow(1)}, false});
  auto s = MustStream({a->Address()}, Opts());
  ASSERT_NE(s, nullptr);
  CancelSource cancel;
  Collector events(1, &cancel);
  // Cancelling on the first snapshot row ends the call with OK, and no subscribe is ever sent.
  Status st = s->GetEvents(cancel.ctx(), std::nullopt, events);
  EXPECT_TRUE(st.ok()) << st.error().ToString();
  EXPECT_EQ(events.Snaps(), (std::vector<bool>{true}));
  EXPECT_TRUE(a->replication().Subscribes().empty());
}

// Source a ends after row 3, at a frame boundary. The streamer switches to b and subscribes there
// from the last position applied.
TEST_F(StreamerTest, EndBetweenFramesResumesOnTheNextNode) {
  auto a = StartInstance(kRs1, kInstA);
  auto b = StartInstance(kRs1, kInstB);
  a->replication().StreamRows({Row(1), Row(2), Row(3)});
  a->replication().StreamClose();
  b->replication().StreamRows({Row(4), Row(5)});
  auto s = MustStream({a->Address(), b->Address()}, Opts());
  ASSERT_NE(s, nullptr);

  CancelSource cancel;
  Collector events(5, &cancel);
  Status st = s->GetEvents(cancel.ctx(), VClock{0, 0}, events);
  EXPECT_TRUE(st.ok()) << st.error().ToString();
  // Nothing lost, nothing repeated.
  EXPECT_EQ(events.Lsns(), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(events.at(3).InstanceUUID(), kInstB);
  auto subs = b->replication().Subscribes();
  ASSERT_EQ(subs.size(), 1u);
  // The resume vclock comes from the last LSN the applier received, which is 3.
  EXPECT_EQ(subs[0].vclock, (testsupport::VclockMap{{1, 3}}));
  // After the switch, the host and current instance both report b.
  EXPECT_EQ(s->GetCurrentInstanceUUID(), kInstB);
  EXPECT_EQ(s->GetHost(), b->Address());
  EXPECT_TRUE(Logged("got EOF"));
  EXPECT_TRUE(Logged("current source instance switched"));
}

// With a single address, the resume goes back to the same instance: a second subscribe is sent
// from {1: 2}, and row 3 follows.
TEST_F(StreamerTest, OneAddressResumesOnTheSameInstance) {
  auto a = StartInstance(kRs1, kInstA);
  a->replication().StreamRows({Row(1), Row(2)});
  a->replication().StreamClose();
  a->replication().StreamRows({Row(3)});
  auto s = MustStream({a->Address()}, Opts());
  ASSERT_NE(s, nullptr);
  CancelSource cancel;
  Collector events(3, &cancel);
  EXPECT_TRUE(s->GetEvents(cancel.ctx(), VClock{0, 0}, events).ok());
  EXPECT_EQ(events.Lsns(), (std::vector<uint64_t>{1, 2, 3}));
  auto subs = a->replication().Subscribes();
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[1].vclock, (testsupport::VclockMap{{1, 2}}));
}

TEST_F(StreamerTest, UnreachableInstanceEndsWithTheDialError) {
  auto a = StartInstance(kRs1, kInstA);
  a->replication().StreamRows({Row(1)});
  a->replication().StreamClose();
  auto s = MustStream({a->Address()}, Opts());
  ASSERT_NE(s, nullptr);
  // Without a cancel source, this Collector never ends the call by itself.
  Collector events(100);
  // The instance refuses connections from the first row on.
  events.on_event = [&](size_t) { a->server().StopListening(); };
  // Context() never cancels, so the call can end only with an error.
  Status st = s->GetEvents(Context(), VClock{0, 0}, events);
  ASSERT_FALSE(st.ok());
  // The reconnect's dial failure ends the call, not the EOF that triggered the resume, and only
  // row 1 is delivered.
  EXPECT_FALSE(st.error().Is(korvel::EofError()));
  EXPECT_NE(st.error().ToString().find("failed to dial"), std::string::npos) << st.error().ToString();
  EXPECT_EQ(events.Lsns(), (std::vector<uint64_t>{1}));
}

TEST_F(StreamerTest, EndInsideAFrameAndIoDeadlineEndTheCall) {
  auto a = StartInstance(kRs1, kInstA);
  a->replication().StreamRows({Row(1)});
  // Row 2 is cut after 10 bytes and the connection is then closed. An end inside a frame reports
  // UnexpectedEof and is not resumed, unlike the end between frames in the tests above.
  a->replication().StreamCloseMidFrame(Row(2), 10);
  Options o = Opts();
  // Every read of the stream runs under it, the subscription's reply too: it
  // is kept well above what a loaded machine may take to answer.
  o.IoTimeoutForTest = 2s;
  auto s = MustStream({a->Address()}, o);
  ASSERT_NE(s, nullptr);
  Collector events(100);
  Status st = s->GetEvents(Context(), VClock{0, 0}, events);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(korvel::UnexpectedEofError())) << st.error().ToString();
  EXPECT_EQ(events.Lsns(), (std::vector<uint64_t>{1}));
  EXPECT_EQ(a->replication().Subscribes().size(), 1u);  // not resumed

  // A source that stalls inside a frame: the read deadline ends the call.
  a->replication().StreamRows({Row(2)});
  // Row 3 is sent only in part while the connection stays open, so the call waits on a frame that
  // never completes.
  a->replication().StreamPartial(Row(3), 7);
  Collector stalled(100);
  const auto started = std::chrono::steady_clock::now();
  // Resuming from {0, 1} makes row 2 the first event delivered; the 2 s read deadline then ends
  // the call with IoTimeout.
  st = s->GetEvents(Context(), VClock{0, 1}, stalled);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(korvel::IoTimeoutError())) << st.error().ToString();
  // At least the full read deadline must have passed before the call failed.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(stalled.Lsns(), (std::vector<uint64_t>{2}));
}

TEST_F(StreamerTest, ReadsTheOldestKeptPositionInEveryForm) {
  // The streamer's expression must be the same string as the scripted server's handler key, or the
  // handlers set below would never be used.
  EXPECT_STREQ(kOldestVClockExpression, testsupport::kCdcOldestVClockExpr);
  auto a = StartInstance(kRs1, kInstA);
  auto s = MustStream({a->Address()}, Opts());
  ASSERT_NE(s, nullptr);
  using testsupport::Map;
  using testsupport::Nil;
  // What the instance answers by default: nothing collected yet.
  auto none = s->GetOldestVClock(Context());
  ASSERT_TRUE(none.ok()) << none.error().ToString();
  // The default answer yields an empty vclock, which is not the same as nullopt.
  EXPECT_EQ(*none, std::optional<VClock>(VClock{}));

  struct Case {
    const char* name;
    std::string data;  // the EVAL's results
    std::optional<VClock> want;
    std::string error;  // "" = succeeds
  };
  // A map is sparse by replica id, with id 0 as the local component. An array is dense from id 1,
  // with nil read as 0. A nil or missing result gives nullopt, and any other shape fails.
  const std::vector<Case> cases = {
      {"sparse: a map", Arr({Map({{V(1), V(5)}, {V(3), V(2)}})}), VClock{0, 5, 0, 2}, ""},
      {"with the local component", Arr({Map({{V(0), V(9)}, {V(1), V(4)}})}), VClock{9, 4}, ""},
      {"dense: an array from id 1, holes nil", Arr({Arr({V(5), Nil(), V(7)})}), VClock{0, 5, 0, 7}, ""},
      {"empty", Arr({Arr({})}), VClock{}, ""},
      {"a server without it", Arr({Nil()}), std::nullopt, ""},
      {"no result", Arr({}), std::nullopt, ""},
      {"not a table", Arr({Str("x")}), std::nullopt, "can't convert x to a vclock"},
      {"an id a vclock cannot hold", Arr({Map({{V(32), V(1)}})}), std::nullopt, "vclock id 32 > cap(32)"},
      {"an LSN that is none", Arr({Arr({Str("5")})}), std::nullopt, "LSN 5 is not one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a->server().SetEvalHandler(testsupport::kCdcOldestVClockExpr, testsupport::answers::Data(c.data));
    auto got = s->GetOldestVClock(Context());
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().ToString(), "can't read the oldest kept position from korvel: " + c.error);
      // Every malformed answer is reported with kDataLoss under the same prefix.
      EXPECT_EQ(got.error().code(), Code::kDataLoss);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().ToString();
    EXPECT_EQ(*got, c.want);
  }
}

// The position is behind if any component other than index 0 is below oldest, with missing
// components read as 0. For example, {0, 9, 1} against {0, 5, 2} is behind at index 2 (1 < 2),
// even though index 1 is ahead.
TEST(PositionBehind, EveryComponentButTheLocalOne) {
  struct Case {
    VClock position, oldest;
    bool behind;
  };
  const Case cases[] = {
      {{0, 5}, {0, 5}, false},        // equal
      {{0, 6}, {0, 5}, false},        // ahead
      {{0, 4}, {0, 5}, true},         // behind
      {{0, 9, 1}, {0, 5, 2}, true},   // behind in one component only
      {{0, 9}, {0, 5, 1}, true},      // a component the position lacks counts as 0
      {{0, 9, 3}, {0, 5}, false},     // one the oldest lacks as well
      {{0, 5}, {7, 5}, false},        // the local component does not count
      {{0, 0}, {}, false},            // nothing collected
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PositionBehind(c.position, c.oldest), c.behind)
        << ::testing::PrintToString(c.position) << " / " << ::testing::PrintToString(c.oldest);
  }
}

TEST_F(StreamerTest, ResumingBehindTheOldestKeptPositionEndsTheCall) {
  auto a = StartInstance(kRs1, kInstA);
  // A scripted WAL with commits at LSNs 1 through 3 is served as the replication stream.
  auto wal = std::make_shared<testsupport::Wal>();
  a->replication().ServeWal(wal);
  for (uint64_t i = 1; i <= 3; ++i) wal->Commit({testsupport::wal::Insert(512, Arr({V(i), Str("x")}))});
  // The connection ends after the third row; meanwhile the instance writes
  // on and collects its log past the position reached.
  a->replication().DropNextStreamAfter(3);
  auto s = MustStream({a->Address()}, Opts());
  ASSERT_NE(s, nullptr);
  Collector events(100);
  // When the third event arrives, LSNs 4 through 6 are committed and the log is purged up to {1:
  // 5}, so the resume position {1: 3} is no longer held.
  events.on_event = [&](size_t n) {
    if (n != 3) return;
    for (uint64_t i = 4; i <= 6; ++i) wal->Commit({testsupport::wal::Insert(512, Arr({V(i), Str("x")}))});
    wal->Purge({{1, 5}});
  };
  // A safety net only: a stream resumed from there would stay silent.
  CancelSource net = CancelSource::WithTimeout(Context(), kWait);
  // Before resubscribing, the call compares its position {0, 3} with the oldest kept {0, 5}. It
  // fails with kOutOfRange and a PositionNotHeldError that carries both vclocks.
  Status st = s->GetEvents(net.ctx(), VClock{0, 0}, events);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), Code::kOutOfRange);
  const auto* gone = st.error().As<PositionNotHeldError>();
  ASSERT_NE(gone, nullptr) << st.error().ToString();
  EXPECT_EQ(gone->requested, (VClock{0, 3}));
  EXPECT_EQ(gone->oldest, (VClock{0, 5}));
  EXPECT_EQ(st.error().ToString(), "the instance no longer holds the position [0 3]: its oldest kept position is [0 5]");
  EXPECT_EQ(events.Lsns(), (std::vector<uint64_t>{1, 2, 3}));
  // It did not subscribe again to a stream that could only stay silent.
  EXPECT_EQ(a->replication().Subscribes().size(), 1u);
  EXPECT_TRUE(Logged("got EOF"));
}

TEST_F(StreamerTest, XLogGapFailsWithoutForceSubscribe) {
  auto a = StartInstance(kRs1, kInstA);
  const std::string text = "Missing .xlog file between LSN 5 {1: 5} and 9 {1: 9} (XlogGap)";
  // The subscribe is refused with error 189 and a gap text, without ForceSubscribe.
  a->replication().SetSubscribe({{}, testsupport::ErrorReply{189, text, false}, {}});
  auto s = MustStream({a->Address()}, Opts());
  ASSERT_NE(s, nullptr);
  Collector events(100);
  Status st = s->GetEvents(Context(), VClock{0, 5}, events);
  ASSERT_FALSE(st.ok());
  const XLogGapError* gap = st.error().As<XLogGapError>();
  ASSERT_NE(gap, nullptr) << st.error().ToString();
  EXPECT_NE(gap->message().find(text), std::string::npos);
  EXPECT_EQ(st.error().ToString(), gap->message());
  // The call returns an XLogGapError whose message contains the server's text, and the refusal is
  // not attached as its cause.
  EXPECT_EQ(st.error().Cause(), nullptr);  // the refusal is not kept
  EXPECT_TRUE(Logged("error trying to start subscribe"));
}

TEST_F(StreamerTest, XLogGapWithForceSubscribeFetchesSnapshotAndGoesOn) {
  auto a = StartInstance(kRs1, kInstA);
  auto b = StartInstance(kRs1, kInstB);
  a->replication().SetSubscribe({{}, testsupport::ErrorReply{189, "xlogGAP here", false}, {}});
  a->replication().SetSnapshot({{{1, 20}}, std::nullopt, {SnapRow(1)}, true});
  b->replication().StreamRows({Row(21), Row(22)});
  Options o = Opts();
  // With ForceSubscribe, the gap on a leads the streamer to fetch a's snapshot at {1: 20} and then
  // resume on b from {1: 20}.
  o.ForceSubscribe = true;
  auto s = MustStream({a->Address(), b->Address()}, o);
  ASSERT_NE(s, nullptr);
  CancelSource cancel;
  Collector events(3, &cancel);
  Status st = s->GetEvents(cancel.ctx(), VClock{0, 5}, events);
  EXPECT_TRUE(st.ok()) << st.error().ToString();
  EXPECT_EQ(events.Snaps(), (std::vector<bool>{true, false, false}));
  // The snapshot row is followed directly by rows 21 and 22; positions 6 through 20 are not
  // streamed.
  EXPECT_EQ(events.Lsns(), (std::vector<uint64_t>{0, 21, 22}));
  EXPECT_EQ(events.at(0).InstanceUUID(), kInstA);  // the snapshot of the gap's instance
  auto subs = b->replication().Subscribes();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].vclock, (testsupport::VclockMap{{1, 20}}));
  EXPECT_TRUE(Logged("force subscribe begin"));

  // A failing forced snapshot ends the call with its text.
  a->replication().SetSnapshot({{}, testsupport::ErrorReply{32, "no snapshot", false}, {}, true});
  // Switches from b back to a, whose snapshot now fails, so the next gap cannot be bridged.
  s->switchCurrentNode();  // back to the first instance
  Collector none(100);
  st = s->GetEvents(Context(), VClock{0, 5}, none);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().ToString().rfind(std::string("error trying get snapshot in force subscribe: "
                                                    "Replica.FetchSnapshot(") + kRs1 + "): ",
                                        0),
            0u)
      << st.error().ToString();
}

TEST_F(StreamerTest, SnapshotErrors) {
  auto a = StartInstance(kRs1, kInstA);
  a->replication().SetSnapshot({{}, testsupport::ErrorReply{32, "snapshot refused", false}, {}, true});
  auto s = MustStream({a->Address()}, Opts());
  ASSERT_NE(s, nullptr);
  Collector events(100);
  // GetSnapshot alone returns the FetchSnapshot error, whose prefix carries the replicaset UUID
  // and whose body contains the server's text.
  auto snap = s->GetSnapshot(Context(), events);
  ASSERT_FALSE(snap.ok());
  const std::string want = std::string("Replica.FetchSnapshot(") + kRs1 + "): ";
  EXPECT_EQ(snap.error().ToString().rfind(want, 0), 0u) << snap.error().ToString();
  EXPECT_NE(snap.error().ToString().find("snapshot refused"), std::string::npos);
  // Without a vclock, GetEvents fetches a snapshot first, so it fails with the same text behind
  // "nil vclock fetching snapshot: ".
  Status st = s->GetEvents(Context(), std::nullopt, events);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().ToString().rfind("nil vclock fetching snapshot: " + want, 0), 0u);

  a->replication().SetSnapshot({{{1, 3}}, std::nullopt, {SnapRow(1)}, true});
  auto ok = s->GetSnapshot(Context(), events);
  ASSERT_TRUE(ok.ok()) << ok.error().ToString();
  // A successful snapshot returns its vclock: {1: 3} comes back as {0, 3}, and one snapshot event
  // was delivered.
  EXPECT_EQ(*ok, (VClock{0, 3}));
  EXPECT_EQ(events.Snaps(), (std::vector<bool>{true}));
}

TEST_F(StreamerTest, ApplierErrorEndsTheCall) {
  auto a = StartInstance(kRs1, kInstA);
  a->replication().StreamRows({Row(1), Row(2)});
  auto s = MustStream({a->Address()}, Opts());
  ASSERT_NE(s, nullptr);
  const gxr::Error refused(Code::kAborted, "applier refused");
  // Every event is refused with the same error; Is() then confirms that GetEvents returns this
  // error and not one of its own.
  ReplicasetApplierFn fail([&](const Context&, std::unique_ptr<Event>) -> Status { return refused; });
  Status st = s->GetEvents(Context(), VClock{0, 0}, fail);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(refused));
}

TEST_F(StreamerTest, CloseWhileStreamingLeavesNothingBehind) {
  auto a = StartInstance(kRs1, kInstA);
  a->replication().StreamRows({Row(1)});
  auto s = MustStream({a->Address()}, Opts());
  ASSERT_NE(s, nullptr);
  Collector events(100);
  Status result;
  std::thread streaming([&] { result = s->GetEvents(Context(), VClock{0, 0}, events); });
  // Close runs only after the first event, so the call is already inside the stream rather than
  // still subscribing.
  EXPECT_TRUE(events.WaitFirst());
  EXPECT_TRUE(s->Close().ok());
  streaming.join();
  ASSERT_FALSE(result.ok());
  // The call Close ended reports the closed state, not the connection error its ending caused.
  EXPECT_EQ(result.error().ToString(), "replicaset streamer is closed");
  // A closed streamer refuses further calls, and a second Close is a no-op.
  EXPECT_EQ(s->GetEvents(Context(), VClock{0, 1}, events).error().ToString(),
            "replicaset streamer is closed");
  EXPECT_TRUE(s->Close().ok());
  // Destroying the streamer after Close leaves no connection open on the source.
  s.reset();
  EXPECT_TRUE(a->WaitOpenConnections(0, kWait));
}

// An instance that stops answering must not hold up the end of the
// streamer: its destructor (Close) returns with a request still in flight.
TEST_F(StreamerTest, DestroyingReturnsWhenTheInstanceNeverAnswers) {
  auto a = StartInstance(kRs1, kInstA);
  auto s = MustStream({a->Address()}, Opts());
  ASSERT_NE(s, nullptr);
  // Pings now go unanswered, so the ping sent below stays in flight.
  a->server().SetHandler(korvel::kCodePing, testsupport::answers::NoReply());
  const size_t pings = a->server().CountReceived(korvel::kCodePing);
  auto unanswered = s->CurrentNodeForTest().Connection->Do(korvel::NewPingRequest());
  // Confirms the server has received the ping before the streamer is destroyed, so the request is
  // truly pending.
  ASSERT_TRUE(a->server().WaitCount(korvel::kCodePing, pings + 1, kWait));

  Notification destroyed;
  std::thread closing([&] {
    s.reset();
    destroyed.Notify();
  });
  const bool returned = destroyed.WaitForNotificationWithTimeout(kWait);
  // Without the fix the destructor waits for the answer: ending the
  // instance's connections releases it so that the test can end.
  if (!returned) a->server().Stop();
  closing.join();
  EXPECT_TRUE(returned);
  // The pending request ends with an error once the streamer is destroyed.
  EXPECT_FALSE(unanswered->Get().ok());  // failed, not left pending
}

// The owner may free the streamer as soon as Close returns: the call that
// Close ended must have left it by then (ASan reports the freed streamer
// otherwise).
TEST_F(StreamerTest, CloseWaitsForTheCallItEnds) {
  auto a = StartInstance(kRs1, kInstA);
  a->replication().StreamRows({Row(1)});
  auto s = MustStream({a->Address()}, Opts());
  ASSERT_NE(s, nullptr);
  Notification in_applier;
  Notification release;
  std::atomic<bool> applier_returned{false};
  // Leaves only when released, whatever its context says.
  ReplicasetApplierFn blocking([&](const Context&, std::unique_ptr<Event>) -> Status {
    in_applier.Notify();
    release.WaitForNotification();
    applier_returned = true;
    return OkStatus();
  });
  // Runs inside Close, after it has cancelled the call.
  s->SetNodeCloserForTest([&](KLNode& node) -> Status {
    Status st = node.close();
    release.Notify();
    return st;
  });
  Status result;
  std::thread streaming([&] { result = s->GetEvents(Context(), VClock{0, 0}, blocking); });
  EXPECT_TRUE(in_applier.WaitForNotificationWithTimeout(kWait));
  EXPECT_TRUE(s->Close().ok());
  // Close returned only after the applier did, so the streamer can be freed right away.
  EXPECT_TRUE(applier_returned.load());
  s.reset();
  streaming.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().ToString(), "replicaset streamer is closed");
}

// The closer fails for every node. Close still closes both nodes, in address order, but reports
// only the first failure, naming a's address rather than the closer's text.
TEST_F(StreamerTest, CloseClosesEveryNodeAndReportsTheFirstFailure) {
  auto a = StartInstance(kRs1, kInstA);
  auto b = StartInstance(kRs1, kInstB);
  auto s = MustStream({a->Address(), b->Address()}, Opts());
  ASSERT_NE(s, nullptr);
  std::vector<std::string> closed;
  s->SetNodeCloserForTest([&](KLNode& node) -> Status {
    closed.push_back(node.host);
    (void)node.close();
    return gxr::Error(Code::kInternal, "shutdown failed at " + node.host);
  });
  Status st = s->Close();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().ToString(), "cant close connection to node: " + a->Address());
  EXPECT_EQ(closed, (std::vector<std::string>{a->Address(), b->Address()}));
  EXPECT_TRUE(a->WaitOpenConnections(0, kWait));
  EXPECT_TRUE(b->WaitOpenConnections(0, kWait));
  // After a failed Close, a second Close returns OK.
  EXPECT_TRUE(s->Close().ok());
}

}  // namespace
}  // namespace gxr::sdk
