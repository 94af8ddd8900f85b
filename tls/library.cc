/*
 * Runs the process-wide start-up once and keeps its results in a single State: the compiled PEM
 * pattern, the two ex-data indices and the two pump BIO methods. Init funnels every caller through
 * std::call_once into StartUp, which fills State and ends the process on any failure. The
 * accessors therefore read values that were set before any Init call returned.
 */
#include "tls/library.h"

#include <mutex>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <re2/re2.h>

#include "log/std_log.h"
#include "tls/internal/pump.h"

namespace gxr::tls {
namespace {

struct State {
  const RE2* pem_pattern = nullptr;
  int ssl_ctx_idx = -1;
  int ssl_idx = -1;
  BIO_METHOD* write_method = nullptr;
  BIO_METHOD* read_method = nullptr;
};

State& GlobalState() {
  static State state;
  return state;
}

std::once_flag g_init_once;

}  // namespace

namespace internal {

// Builds the write method, then the read method, one setter per step. The first step whose call
// fails, or whose number equals `fail_step_for_test`, sets `status` to that number and skips the
// rest. Example: fail_step_for_test 8 stops after the read method exists, and both are freed.
int MakePumpBioMethods(BIO_METHOD** write_method, BIO_METHOD** read_method,
                       int fail_step_for_test) {
  auto ok = [&](int step, int library_answer) {
    return step != fail_step_for_test && library_answer == 1;
  };
  BIO_METHOD* w = BIO_meth_new(BIO_TYPE_SOURCE_SINK, "gxr tls pump (write)");
  BIO_METHOD* r = nullptr;
  int status = 0;
  if (w == nullptr || fail_step_for_test == 1) {
    status = 1;
  } else if (!ok(2, BIO_meth_set_write(w, PumpWriteCb))) {
    status = 2;
  } else if (!ok(3, BIO_meth_set_puts(w, PumpWritePutsCb))) {
    status = 3;
  } else if (!ok(4, BIO_meth_set_ctrl(w, PumpWriteCtrlCb))) {
    status = 4;
  } else if (!ok(5, BIO_meth_set_create(w, PumpBioCreateCb))) {
    status = 5;
  } else if (!ok(6, BIO_meth_set_destroy(w, PumpBioDestroyCb))) {
    status = 6;
  } else if ((r = BIO_meth_new(BIO_TYPE_SOURCE_SINK, "gxr tls pump (read)")) == nullptr ||
             fail_step_for_test == 7) {
    status = 7;
  } else if (!ok(8, BIO_meth_set_read(r, PumpReadCb))) {
    status = 8;
  } else if (!ok(9, BIO_meth_set_ctrl(r, PumpReadCtrlCb))) {
    status = 9;
  } else if (!ok(10, BIO_meth_set_create(r, PumpBioCreateCb))) {
    status = 10;
  } else if (!ok(11, BIO_meth_set_destroy(r, PumpBioDestroyCb))) {
    status = 11;
  }
  // On any failure both methods made so far are freed, and the out parameters are left untouched.
  if (status != 0) {
    BIO_meth_free(w);
    BIO_meth_free(r);
    return status;
  }
  *write_method = w;
  *read_method = r;
  return 0;
}

void StartUp(int fail_pump_step) {
  State& s = GlobalState();
  // The pattern is a constant; a failure to compile it is a bug.
  static const RE2 pem(
      R"((?sm)(^-----[\s-]*?BEGIN.*?-----[\s-]*?$.*?^-----[\s-]*?END.*?-----[\s-]*?$))");
  if (!pem.ok()) log::Std().Fatalf("PEM block pattern: {}", pem.error());
  s.pem_pattern = &pem;

  // Replacements of OPENSSL_config and ENGINE_load_builtin_engines with the
  // same effect, together with the error strings that ErrorFromErrorQueue
  // reads; then every cipher and digest.
  uint64_t ssl_flags = OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS |
                       OPENSSL_INIT_LOAD_CRYPTO_STRINGS;
#ifndef OPENSSL_NO_ENGINE
  ssl_flags |= OPENSSL_INIT_ENGINE_ALL_BUILTIN;
#endif
  (void)OPENSSL_init_ssl(ssl_flags, nullptr);
  (void)OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  ERR_clear_error();

  // The slots hold plain pointers to objects that outlive the library
  // objects' use (see Ctx and Conn), so no free callback is needed.
  s.ssl_ctx_idx = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, nullptr,
                                          nullptr, nullptr);
  s.ssl_idx =
      CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, nullptr, nullptr, nullptr, nullptr);

  int status = MakePumpBioMethods(&s.write_method, &s.read_method, fail_pump_step);
  // Status 12 reports a failed ex-data reservation, which CRYPTO_get_ex_new_index signals with a
  // negative index. It is checked only once the pump methods were made.
  if (status == 0 && (s.ssl_ctx_idx < 0 || s.ssl_idx < 0)) status = 12;
  if (status != 0) log::Std().Fatalf("x_shim_init failed with {}", status);
}

int SslIdx() { return GlobalState().ssl_idx; }
int SslCtxIdx() { return GlobalState().ssl_ctx_idx; }
const BIO_METHOD* ReadPumpMethod() { return GlobalState().read_method; }
const BIO_METHOD* WritePumpMethod() { return GlobalState().write_method; }

}  // namespace internal

void Init() {
  std::call_once(g_init_once, [] { internal::StartUp(0); });
}

log::Logger Logger() { return log::L().Named("openssl"); }

namespace internal {

void CallbackFailed(const char* what, const std::string& why) {
  Logger().Fatalf("openssl: {} panic'd: {}", what, why);
}

}  // namespace internal

std::vector<std::string_view> SplitPEM(std::string_view data) {
  Init();
  std::vector<std::string_view> blocks;
  re2::StringPiece input(data.data(), data.size());
  re2::StringPiece block;
  // FindAndConsume moves `input` past each match, so blocks are collected in order until no
  // further block is found.
  while (RE2::FindAndConsume(&input, *GlobalState().pem_pattern, &block)) {
    blocks.emplace_back(block.data(), block.size());
  }
  return blocks;
}

}  // namespace gxr::tls
