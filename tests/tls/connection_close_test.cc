// Connection::Close against a peer that stopped reading while requests are
// being written, over plain TCP and over the "ssl" transport.
//
// The test server's header comes first: it names ::msgpack unqualified,
// which the project's own gxr::msgpack would hide.
#include "tests/support/bxp_test_server.h"
// (keep the order above)
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connector/connection.h"
#include "connector/errors.h"
#include "connector/requests.h"
#include "tests/support/patient_dialer.h"
#include "tests/tls/tls_fixtures.h"

namespace gxr::korvel {
namespace {

using tls::testing::ServerOptions;
using tls::testing::TestPki;
using tls::testing::TlsServer;

const TestPki& Pki() {
  static const TestPki pki;
  return pki;
}

// A dialed stream that announces the first write which cannot complete:
// one that takes the bytes written after the dial past `bound`, more than a
// peer that reads nothing can leave unread.
class WatchedConn final : public Conn {
 public:
  WatchedConn(std::unique_ptr<Conn> inner, size_t bound, Notification* blocked)
      : inner_(std::move(inner)), bound_(bound), blocked_(blocked) {}
  Status Close() override { return inner_->Close(); }
  Status Flush() override { return inner_->Flush(); }
  ::gxr::korvel::Greeting Greeting() const override { return inner_->Greeting(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  ::gxr::korvel::ProtocolInfo ProtocolInfo() const override { return inner_->ProtocolInfo(); }
  Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
  std::string_view Buffered() const override { return inner_->Buffered(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<size_t> Write(std::string_view bytes) override {
    written_ += bytes.size();  // writing thread only
    if (written_ > bound_) blocked_->Notify();
    return inner_->Write(bytes);
  }

 private:
  std::unique_ptr<Conn> inner_;
  const size_t bound_;
  Notification* const blocked_;
  size_t written_ = 0;
};

class WatchingDialer final : public Dialer {
 public:
  explicit WatchingDialer(size_t bound) : bound_(bound) {}
  Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view address,
                                     const DialOpts& opts) override {
    GXR_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, testsupport::PatientDialer::DialPatiently(ctx, address, opts));
    return std::unique_ptr<Conn>(new WatchedConn(std::move(conn), bound_, &blocked));
  }
  Notification blocked;

 private:
  const size_t bound_;
};

uint32_t ClientCode(const Status& st) {
  if (st.ok()) return 0;
  const ClientError* ce = st.error().As<ClientError>();
  return ce ? ce->code : 1;
}

// The peer (a proxy in front of the scripted server) answers the handshake,
// then stops reading. Requests fill the window and a write blocks; Close
// from another thread returns, and every request fails with "connection
// closed by client", those written and those still waiting to be.
TEST(ConnectionCloseTest, StalledPeerDoesNotHoldClose) {
  // Only turns a hang into a failure; a sound Close returns at once.
  constexpr auto kWatchdog = std::chrono::seconds(30);
  testsupport::BxpTestServer bxp;
  ASSERT_TRUE(bxp.Start().ok());
  for (bool ssl : {false, true}) {
    SCOPED_TRACE(ssl ? "ssl" : "tcp");
    Notification stall;
    ServerOptions so;
    so.identity = &Pki().server;
    so.receive_buffer = 64 * 1024;
    auto front = ssl ? std::make_unique<TlsServer>(so, TlsServer::Proxy(bxp.Address(), &stall))
                     : std::make_unique<TlsServer>(so, TlsServer::RawProxy(bxp.Address(), &stall));
    // The dialer's write buffer may hold back up to its size.
    const size_t bound = tls::testing::MaxUnreadBytes(so.receive_buffer) + kDialBufferSize;
    auto dialer = std::make_shared<WatchingDialer>(bound);
    Opts o;
    o.User = "test";
    o.Pass = "test-secret";
    o.SkipSchema = true;
    o.Dialer = dialer;
    if (ssl) {
      o.Transport = "ssl";
      o.Ssl.CaFile = Pki().Path("ca.pem");
    }
    auto conn = Connection::Connect("localhost:" + std::to_string(front->port()), o);
    ASSERT_TRUE(conn.ok()) << conn.error().ToString();
    Connection& c = **conn;
    stall.Notify();

    std::vector<std::shared_ptr<Future>> futures;
    for (int i = 0; i < 8; ++i) futures.push_back(c.Do(NewPingRequest()));
    // One request larger than the peer can leave unread: its write blocks.
    futures.push_back(c.Do(NewEvalRequest(std::string(bound + (1 << 20), 'x'))));
    EXPECT_TRUE(dialer->blocked.WaitForNotificationWithTimeout(kWatchdog));
    for (int i = 0; i < 8; ++i) futures.push_back(c.Do(NewPingRequest()));

    Notification closed;
    std::thread closer([&] {
      (void)c.Close();
      closed.Notify();
    });
    if (!closed.WaitForNotificationWithTimeout(kWatchdog)) {
      ADD_FAILURE() << "Close is still blocked behind the write";
      front->Stop();  // the peer goes away, which frees the write
    }
    closer.join();
    for (const auto& f : futures) {
      ASSERT_TRUE(f->IsDone());
      Status st = f->Err();
      EXPECT_EQ(ClientCode(st), kErrConnectionClosed) << (st.ok() ? "ok" : st.error().ToString());
    }
    EXPECT_TRUE(c.ClosedNow());
  }
}

}  // namespace
}  // namespace gxr::korvel
