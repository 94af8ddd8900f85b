#pragma once
// Wire events and a storage of the cluster double for the writer tests.
// Tuples, keys and operations are encoded with msgpack-cxx (independent of
// the project's own encoder).

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "connector/connection.h"
#include "connector/extensions.h"
#include "log/logger.h"
#include "tests/support/patient_dialer.h"
#include "tests/support/pack_util.h"
#include "src/pkg/klpusher/schema/compare.h"
#include "src/pkg/klpusher/writer/writer.h"
#include "tests/support/cluster/node.h"

namespace gxr::klpusher::writer::testing {

using testsupport::Arr;
using testsupport::Map;
using testsupport::Nil;
using testsupport::Str;
using testsupport::V;

// A float64, always in its 9-byte form (msgpack-cxx writes an integral
// double as an integer).
inline std::string F64(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  std::string out(1, '\xcb');
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(bits >> (8 * i)));
  return out;
}

inline constexpr char kSource[] = "aaaaaaaa-0000-4000-8000-000000000001";

// One update operation in the map form the gateway sends.
struct WireOp {
  std::string op;
  bool by_name = false;
  int64_t number = 0;
  std::string name;
  std::string value;  // encoded operand
  bool splice = false;
  int64_t position = 0, offset = 0;
};

inline std::string EncodeOps(const std::vector<WireOp>& ops) {
  std::vector<std::string> maps;
  for (const WireOp& o : ops) {
    maps.push_back(Map({{Str("Operator"), Str(o.op)},
                        {Str("FieldType"), V(int64_t{o.by_name ? 1 : 0})},
                        {Str("FieldNumber"), V(o.number)},
                        {Str("FieldString"), Str(o.name)},
                        {Str("Value"), o.value.empty() ? Nil() : o.value},
                        {Str("Position"), V(o.position)},
                        {Str("PositionExist"), V(o.splice)},
                        {Str("Offset"), V(o.offset)},
                        {Str("OffsetExist"), V(o.splice)}}));
  }
  return Arr(maps);
}

// Events of one source transaction or of no transaction.
struct Ev {
  gxr::Event e;
  Ev(gxr::EventType type, std::string space) {
    e.set_eventtype(type);
    e.set_spacename(std::move(space));
    e.set_replicasetuuid(kSource);
    e.set_updates(Nil());
  }
  Ev& Tsn(int64_t tsn) {
    e.set_hastsn(true);
    e.set_tsn(tsn);
    return *this;
  }
  Ev& Commit() {
    e.set_iscommit(true);
    return *this;
  }
  Ev& Snap() {
    e.set_issnap(true);
    return *this;
  }
  // The source position after the row: [0, lsn].
  Ev& At(uint64_t lsn) {
    e.clear_vclock();
    e.add_vclock(0);
    e.add_vclock(lsn);
    e.set_lsn(static_cast<int64_t>(lsn));
    return *this;
  }
  Ev& After(std::string t) {
    e.set_after(std::move(t));
    return *this;
  }
  Ev& Key(std::string k) {
    e.set_pk(std::move(k));
    return *this;
  }
  Ev& Ops(const std::vector<WireOp>& ops, uint32_t base = 1) {
    e.set_updates(EncodeOps(ops));
    e.set_updatebaseindex(base);
    return *this;
  }
  EventPtr Ptr() const { return std::make_shared<const gxr::Event>(e); }
};

inline schema::Space SpaceOf(const std::string& name, uint32_t id, std::vector<schema::Field> fields) {
  std::map<std::string, schema::Field> m;
  for (auto& f : fields) m[f.Name] = f;
  return *schema::NewSpace(name, id, {schema::WithFields(std::move(m))});
}

// A storage node with spaces made by `setup` and connections to it.
class StorageFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    korvel::RegisterExtensions();
    ASSERT_TRUE(node_.Start().ok());
    log::Settings s;
    s.level = log::Level::kDebug;
    s.sampling = false;
    sink_ = std::make_shared<log::MemorySink>();
    logger_ = *log::BuildWithSinks(s, {sink_});
  }

  void Setup(const std::string& code) {
    testsupport::Outcome out = node_.Eval(code);
    ASSERT_TRUE(out.ok) << out.message;
  }

  std::shared_ptr<korvel::Connector> Connect() { return Connect(node_); }
  static std::shared_ptr<korvel::Connector> Connect(testsupport::Node& node) {
    korvel::Opts o;
    o.User = "test";
    o.Pass = "test-secret";
    o.SkipSchema = true;
    o.Reconnect = 400'000'000;  // a dropped connection comes back within the retries
    o.MaxReconnects = 20;
    // The reconnect pause would also make a 200 ms connect timeout, which a
    // loaded machine can run out before the double greets.
    o.Dialer = std::make_shared<testsupport::PatientDialer>();
    auto c = korvel::Connection::Connect(node.Address(), o);
    EXPECT_TRUE(c.ok()) << c.error().ToString();
    return c.ok() ? std::shared_ptr<korvel::Connector>(std::move(*c)) : nullptr;
  }

  std::unique_ptr<Writer> NewInitedWriter(SchemaMap source, SchemaMap dest) {
    return NewInitedWriter(node_, std::move(source), std::move(dest));
  }
  std::unique_ptr<Writer> NewInitedWriter(testsupport::Node& node, SchemaMap source, SchemaMap dest) {
    return NewInitedWriter(Connect(node), std::move(source), std::move(dest));
  }
  std::unique_ptr<Writer> NewInitedWriter(std::shared_ptr<korvel::Connector> conn, SchemaMap source,
                                          SchemaMap dest) {
    auto w = Writer::NewWriter(ctx_, std::move(conn), std::move(source), std::move(dest));
    w->SetLogger(logger_);
    Status s = w->InitWriter();
    EXPECT_TRUE(s.ok()) << s.error().ToString();
    return w;
  }

  // Runs the writer's worker over `events` until the queue is drained.
  static void Feed(Writer& w, const std::vector<EventPtr>& events) {
    auto q = std::make_shared<EventQueue>(events.size() + 1);
    for (const EventPtr& e : events) ASSERT_TRUE(q->Push(Context(), e).ok());
    q->Close();
    w.Start(q);
    w.WaitUntilStopped();
  }

  std::string Text(const std::string& space) { return node_.DumpText(space); }

  testsupport::Node node_;
  Context ctx_;
  std::shared_ptr<log::MemorySink> sink_;
  log::Logger logger_;
};

}  // namespace gxr::klpusher::writer::testing
