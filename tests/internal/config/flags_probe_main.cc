// Loads the gateway configuration from this process's command line and
// environment; prints "ok <grpc port> rebootstrap=<0|1>" or the error.
#include <cstdio>

#include "src/internal/config/config.h"

int main() {
  gxr::config::LoadOptions opts;
  opts.build_target = "gateway";
  auto st = gxr::config::Init(opts);
  if (!st.ok()) {
    std::printf("error %s\n", st.error().ToString().c_str());
    return 3;
  }
  auto cfg = gxr::config::Current();
  std::printf("ok %s rebootstrap=%d\n", cfg->Gateway->GrpcServer->Port.c_str(), cfg->rebootstrap ? 1 : 0);
  return 0;
}
