#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

// After the last test, a test program that has gRPC's library takes a hold
// on it that it never gives back.
//
// Every gRPC object holds the library, and the last one to go ends it,
// joining gRPC's threads. Objects that a test dropped may still be going
// after it (a channel's connection attempt keeps the channel), and when the
// last of them goes on one of gRPC's own threads, the library ends on a
// detached thread: a program that exits meanwhile leaves gRPC threads that
// have ended but are not joined yet, which ThreadSanitizer reports as
// leaked. grpc_init waits for an ending that is under way (which joins the
// threads) and, held, keeps any other from starting: at exit gRPC's threads
// are joined or still running, never ended and left. (gRPC 1.51 has no way
// to wait for the library's end; grpc_shutdown_blocking here would end it
// only when no object of a test is left.) A library that has ended (its
// state is read under the lock that an ending holds) is left alone. Looked
// up at run time, so that test programs without gRPC need not link it.
void HoldGrpcLibrary() {
  auto* initialized = reinterpret_cast<int (*)()>(::dlsym(RTLD_DEFAULT, "grpc_is_initialized"));
  auto* init = reinterpret_cast<void (*)()>(::dlsym(RTLD_DEFAULT, "grpc_init"));
  if (initialized == nullptr || init == nullptr || initialized() == 0) return;
  init();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  HoldGrpcLibrary();
  return result;
}
