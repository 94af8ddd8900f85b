/*
 * Hands out a BxpConsumer for each freshly dialed connection and keeps a share of only the newest
 * one. Create closes the previous connection, which wakes any consumer still blocked on it, and
 * Close shuts the factory and its stored connection for good.
 */
#include "replica/bxp_consumer_factory.h"

#include <utility>

#include "replica/bxp_consumer.h"

namespace gxr::replica {

// A null dialer falls back to the factory's own default_dialer_.
BxpConsumerFactory::BxpConsumerFactory(std::string addr, korvel::DialOpts opts, korvel::Dialer* dialer)
    : addr_(std::move(addr)), opts_(std::move(opts)), dialer_(dialer ? dialer : &default_dialer_) {}

BxpConsumerFactory::~BxpConsumerFactory() { Close(); }

Result<std::unique_ptr<Consumer>> BxpConsumerFactory::Create(const Context& ctx) {
  std::shared_ptr<korvel::Conn> previous;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error(Code::kFailedPrecondition, "factory is already closed");
    previous = std::move(conn_);
  }
  if (previous) (void)previous->Close();

  // Dialing runs without mu_, so Close may happen meanwhile; the closed_ recheck below catches
  // that.
  GXR_ASSIGN_OR_RETURN(std::unique_ptr<korvel::Conn> dialed, dialer_->Dial(ctx, addr_, opts_));
  std::shared_ptr<korvel::Conn> conn(std::move(dialed));
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      (void)conn->Close();
      return Error(Code::kFailedPrecondition, "factory is already closed");
    }
    if (conn_) (void)conn_->Close();  // a concurrent Create won the race; keep one connection
    conn_ = conn;
  }
  return std::unique_ptr<Consumer>(std::make_unique<BxpConsumer>(std::move(conn)));
}

void BxpConsumerFactory::Close() {
  std::shared_ptr<korvel::Conn> conn;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    conn = std::move(conn_);
  }
  if (conn) (void)conn->Close();
}

}  // namespace gxr::replica
