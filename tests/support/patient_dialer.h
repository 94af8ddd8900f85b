#pragma once
// PatientDialer: the default dialer with a connect timeout that a loaded test
// machine cannot run out by chance.
//
// A connection derives its connect timeout from its reconnect pause: half of
// it, and 500 ms without reconnects. The test servers of this tree greet from
// a thread of their own, which a busy machine (sanitizers, parallel tests)
// may run late, so such a timeout fails a dial now and then although nothing
// is wrong. Tests that do not test the timeout itself dial through this
// dialer: it gives every dial at least kDialTimeout, and a dial that really
// hangs still ends.
//
// Thread-safety: stateless; one instance may serve every connection.

#include <algorithm>
#include <memory>
#include <string_view>

#include "connector/dialer.h"

namespace gxr::testsupport {

class PatientDialer final : public korvel::Dialer {
 public:
  static constexpr korvel::Nanos kDialTimeout = 30'000'000'000;

  // KlDialer's dial with the options' timeout raised to kDialTimeout.
  static Result<std::unique_ptr<korvel::Conn>> DialPatiently(const Context& ctx, std::string_view address,
                                                             const korvel::DialOpts& opts) {
    korvel::DialOpts patient = opts;
    patient.DialTimeout = std::max(opts.DialTimeout, kDialTimeout);
    return korvel::KlDialer().Dial(ctx, address, patient);
  }

  Result<std::unique_ptr<korvel::Conn>> Dial(const Context& ctx, std::string_view address,
                                             const korvel::DialOpts& opts) override {
    return DialPatiently(ctx, address, opts);
  }
};

}  // namespace gxr::testsupport
