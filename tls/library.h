#pragma once
// Process-wide start-up of the TLS library and the transport's shared values.
//
// Init() prepares OpenSSL once per process (configuration, built-in engines,
// error strings, ciphers and digests), reserves the ex-data slots through
// which library callbacks find the transport's objects, and makes the two
// BIO methods of the in-memory pumps. Every constructor in this folder calls
// it, so callers never need to; a program may call it early to fail at
// start-up. When start-up fails the process ends with
// "x_shim_init failed with <status>".
//
// Logger() is the transport's named logger ("openssl"), used only by library
// callbacks that fail unexpectedly.
//
// Thread-safety: every function is thread-safe; Init() may race with itself.

#include <string>
#include <string_view>
#include <vector>

#include <openssl/bio.h>

#include "log/logger.h"

namespace gxr::tls {

void Init();

// The transport's logger: a child "openssl" of the current process logger.
log::Logger Logger();

// Every PEM block (from the start of its BEGIN line to the end of its END
// line) in `data`, in order; text between blocks is dropped. The views point
// into `data`.
std::vector<std::string_view> SplitPEM(std::string_view data);

namespace internal {

// Ex-data index of SSL objects (holds the Ssl holder) and of SSL_CTX objects
// (holds the Ctx). Valid after Init().
int SslIdx();
int SslCtxIdx();

// The pump BIO methods made by Init(); never freed.
const BIO_METHOD* ReadPumpMethod();
const BIO_METHOD* WritePumpMethod();

// Makes the two pump methods. Answers 0, or the number of the failing step
// (1..11); `fail_step_for_test` > 0 makes that step fail. Methods made before
// a failing step are freed here. On success the caller owns both methods.
int MakePumpBioMethods(BIO_METHOD** write_method, BIO_METHOD** read_method,
                       int fail_step_for_test = 0);

// Ends the process after a library callback failed unexpectedly (a C++
// failure must never unwind into the library), logging `what` and `why`.
[[noreturn]] void CallbackFailed(const char* what, const std::string& why);

// The start-up sequence that Init() runs once; a failure ends the process
// with "x_shim_init failed with <status>". `fail_pump_step` > 0 makes that
// step of MakePumpBioMethods fail (tests, in a child process).
void StartUp(int fail_pump_step);

}  // namespace internal
}  // namespace gxr::tls
