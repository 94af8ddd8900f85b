#pragma once
// BxpConsumerFactory: dials replication connections and makes a BxpConsumer
// on each.
//
// The factory keeps at most one live connection: Create closes the previous
// one before dialing, and Close closes the current one, which wakes a reader
// blocked on it. The connection object itself is shared with the consumer
// that uses it and released by whichever lets go last, so a reader thread
// never reads from a released descriptor.
//
// Thread-safety: every method is thread-safe. Create blocks while it dials
// (bounded by DialOpts::DialTimeout and `ctx`).

#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "connector/dialer.h"
#include "replica/consumer.h"

namespace gxr::replica {

class BxpConsumerFactory final : public ConsumerFactory {
 public:
  // Dials `addr` with `opts` through `dialer`, which must outlive the
  // factory; null means the connector's default KlDialer.
  BxpConsumerFactory(std::string addr, korvel::DialOpts opts, korvel::Dialer* dialer = nullptr);
  // Close().
  ~BxpConsumerFactory() override;
  BxpConsumerFactory(const BxpConsumerFactory&) = delete;
  BxpConsumerFactory& operator=(const BxpConsumerFactory&) = delete;

  // Closes the current connection, dials a new one and returns a consumer on
  // it. A closed factory fails with "factory is already closed"; a dial
  // error is returned as it is.
  Result<std::unique_ptr<Consumer>> Create(const Context& ctx) override;
  // Marks the factory closed and closes its current connection. Idempotent.
  void Close();

 private:
  const std::string addr_;
  const korvel::DialOpts opts_;
  korvel::KlDialer default_dialer_;
  korvel::Dialer* const dialer_;

  std::mutex mu_;
  bool closed_ = false;                  // guarded by mu_
  std::shared_ptr<korvel::Conn> conn_;   // guarded by mu_; the current connection
};

}  // namespace gxr::replica
