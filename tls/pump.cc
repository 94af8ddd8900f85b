/*
 * Connects the TLS library to in-memory buffers through two custom BIO types. The library calls
 * the Pump*Cb callbacks, which find their pump through BIO data and call LibRead or LibWrite under
 * data_mu_. The transport side moves bytes with ReadFromOnce and WriteTo, doing its I/O outside
 * data_mu_ while op_mu_ allows one such call at a time. MakeCBIO binds a new BIO to a pump and
 * Disconnect unbinds it, after which read and write callbacks answer -1.
 */
#include "tls/internal/pump.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "tls/library.h"

namespace gxr::tls::internal {
namespace {

// BIO flag bits: read, write, special I/O, retry.
constexpr int kRetryFlags = BIO_FLAGS_READ | BIO_FLAGS_WRITE | BIO_FLAGS_IO_SPECIAL |
                            BIO_FLAGS_SHOULD_RETRY;

std::string FailureText(const std::exception* e) {
  return e != nullptr ? e->what() : "unknown failure";
}

// Library callbacks must never let a C++ failure unwind into C code.
template <class Fn>
auto Guard(const char* name, long failure, Fn&& fn) -> decltype(fn()) {
  // Any exception from `fn` is logged under `name` and turned into `failure`, cast to the
  // callback's return type, so the library only ever sees a return value.
  try {
    return fn();
  } catch (const std::exception& e) {
    Logger().Errorf("openssl: {} panic'd: {}", name, FailureText(&e));
  } catch (...) {
    Logger().Errorf("openssl: {} panic'd: {}", name, FailureText(nullptr));
  }
  return static_cast<decltype(fn())>(failure);
}

ReadPump* ReadPumpOf(BIO* bio) { return static_cast<ReadPump*>(BIO_get_data(bio)); }
WritePump* WritePumpOf(BIO* bio) { return static_cast<WritePump*>(BIO_get_data(bio)); }

}  // namespace

// --- ReadPump ----------------------------------------------------------

ReadPump::ReadPump(bool release_buffers) : release_buffers_(release_buffers) {}

BIO* ReadPump::MakeCBIO() {
  Init();
  BIO* bio = BIO_new(ReadPumpMethod());
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, this);
  return bio;
}

void ReadPump::Disconnect(BIO* bio) {
  // Only a BIO still bound to this pump is cleared, so a BIO bound to another pump is left alone.
  if (bio != nullptr && BIO_get_data(bio) == this) BIO_set_data(bio, nullptr);
}

IoResult ReadPump::ReadFromOnce(const Reader& reader) {
  std::lock_guard op(op_mu_);
  size_t at = 0;
  size_t room = 0;
  {
    std::lock_guard lk(data_mu_);
    // Example: head_ 10 and tail_ 30 move the 20 pending bytes to the front, giving head_ 0 and
    // tail_ 20, so all the free room is at the end.
    size_t len = tail_ - head_;
    if (head_ > 0) {
      // Only this thread appends, so moving the bytes down is safe here.
      std::memmove(buf_.get(), buf_.get() + head_, len);
      head_ = 0;
      tail_ = len;
    }
    // The buffer keeps at least kReadRoom free bytes past the pending ones. Growing copies the
    // pending bytes into the new array.
    if (cap_ < len + kReadRoom) {
      auto grown = std::make_unique<char[]>(len + kReadRoom);
      if (len > 0) std::memcpy(grown.get(), buf_.get(), len);
      buf_ = std::move(grown);
      cap_ = len + kReadRoom;
    }
    at = tail_;
    room = cap_ - tail_;
    reading_ = true;
  }
  // The library may take bytes from the front meanwhile; it never touches
  // [at, cap_) and never reallocates while reading_ is set.
  IoResult r = reader(std::span<char>(buf_.get() + at, room));
  {
    std::lock_guard lk(data_mu_);
    reading_ = false;
    // The count is clamped to the span actually offered, so tail_ never passes cap_.
    size_t n = std::min(r.n, room);
    if (n > 0) {
      if (head_ == tail_) {
        // The library took everything; the new bytes are the whole buffer.
        head_ = at;
      }
      tail_ = at + n;
    } else if (head_ == tail_) {
      head_ = tail_ = 0;
      if (release_buffers_) {
        buf_.reset();
        cap_ = 0;
      }
    }
  }
  return r;
}

void ReadPump::MarkEOF() {
  std::lock_guard lk(data_mu_);
  eof_ = true;
}

size_t ReadPump::Pending() const {
  std::lock_guard lk(data_mu_);
  return tail_ - head_;
}

size_t ReadPump::CapacityForTest() const {
  std::lock_guard lk(data_mu_);
  return cap_;
}

int ReadPump::LibRead(BIO* bio, char* data, int size) {
  std::lock_guard lk(data_mu_);
  // Retry flags left by an earlier call are cleared, so the library judges only this answer.
  BIO_clear_flags(bio, kRetryFlags);
  size_t len = tail_ - head_;
  if (len == 0) {
    // With no bytes pending, 0 reports end of stream once MarkEOF was called. Otherwise -1 with
    // the read-retry flags tells the library to try again later.
    if (eof_) return 0;
    BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
    return -1;
  }
  // A zero size or null buffer copies nothing and answers how many bytes are pending, capped at
  // INT32_MAX.
  if (size == 0 || data == nullptr) return static_cast<int>(std::min<size_t>(len, INT32_MAX));
  size_t n = std::min(len, static_cast<size_t>(size));
  std::memcpy(data, buf_.get() + head_, n);
  head_ += n;
  // Indexes are reset only when no ReadFromOnce is filling the buffer, because that call writes at
  // the old tail.
  if (head_ == tail_ && !reading_) {
    head_ = tail_ = 0;
    if (release_buffers_) {
      buf_.reset();
      cap_ = 0;
    }
  }
  return static_cast<int>(n);
}

// --- WritePump ---------------------------------------------------------

WritePump::WritePump(bool release_buffers) : release_buffers_(release_buffers) {}

BIO* WritePump::MakeCBIO() {
  Init();
  BIO* bio = BIO_new(WritePumpMethod());
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, this);
  return bio;
}

void WritePump::Disconnect(BIO* bio) {
  if (bio != nullptr && BIO_get_data(bio) == this) BIO_set_data(bio, nullptr);
}

IoResult WritePump::WriteTo(const Writer& writer) {
  std::lock_guard op(op_mu_);
  return WriteToLocked(writer);
}

std::optional<IoResult> WritePump::TryWriteTo(const Writer& writer) {
  // Answers nullopt at once when another WriteTo or TryWriteTo holds op_mu_.
  std::unique_lock op(op_mu_, std::try_to_lock);
  if (!op.owns_lock()) return std::nullopt;
  return WriteToLocked(writer);
}

IoResult WritePump::WriteToLocked(const Writer& writer) {
  {
    std::lock_guard lk(data_mu_);
    if (buf_.empty()) return IoResult{};
    // The library appends to a fresh buffer while `sending_` is written.
    sending_.swap(buf_);
  }
  IoResult r = writer(sending_);
  size_t n = std::min(r.n, sending_.size());
  {
    std::lock_guard lk(data_mu_);
    if (n < sending_.size()) {
      // Unwritten bytes go back in front of whatever arrived meanwhile.
      sending_.erase(0, n);
      sending_.append(buf_);
      buf_.swap(sending_);
    }
    sending_.clear();
    if (release_buffers_ && buf_.empty()) {
      std::string().swap(buf_);
      std::string().swap(sending_);
    }
  }
  return r;
}

size_t WritePump::Pending() const {
  std::lock_guard lk(data_mu_);
  return buf_.size();
}

int WritePump::LibWrite(BIO* bio, const char* data, int size) {
  std::lock_guard lk(data_mu_);
  BIO_clear_flags(bio, kRetryFlags);
  // Every byte is accepted at once; the buffer grows until WriteTo drains it.
  buf_.append(data, static_cast<size_t>(size));
  return size;
}

// --- library callbacks -------------------------------------------------

int PumpWriteCb(BIO* bio, const char* data, int size) {
  return Guard("writeBioWrite", -1, [&]() -> int {
    WritePump* pump = WritePumpOf(bio);
    if (pump == nullptr || data == nullptr || size < 0) return -1;
    return pump->LibWrite(bio, data, size);
  });
}

int PumpWritePutsCb(BIO* bio, const char* text) {
  // A null string is passed on with size 0, which PumpWriteCb refuses with -1.
  if (text == nullptr) return PumpWriteCb(bio, text, 0);
  return PumpWriteCb(bio, text, static_cast<int>(std::strlen(text)));
}

long PumpWriteCtrlCb(BIO* bio, int cmd, long /*larg*/, void* /*parg*/) {
  return Guard("writeBioCtrl", -1, [&]() -> long {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
      case BIO_CTRL_DUP:
        // The connection writes the pump out itself.
        return 1;
      case BIO_CTRL_WPENDING: {
        WritePump* pump = WritePumpOf(bio);
        return pump == nullptr ? 0 : static_cast<long>(pump->Pending());
      }
      default:
        return 0;
    }
  });
}

int PumpReadCb(BIO* bio, char* data, int size) {
  return Guard("readBioRead", -1, [&]() -> int {
    ReadPump* pump = ReadPumpOf(bio);
    if (pump == nullptr || size < 0) return -1;
    return pump->LibRead(bio, data, size);
  });
}

long PumpReadCtrlCb(BIO* bio, int cmd, long /*larg*/, void* /*parg*/) {
  return Guard("readBioCtrl", -1, [&]() -> long {
    switch (cmd) {
      case BIO_CTRL_PENDING: {
        ReadPump* pump = ReadPumpOf(bio);
        return pump == nullptr ? 0 : static_cast<long>(pump->Pending());
      }
      case BIO_CTRL_FLUSH:
      case BIO_CTRL_DUP:
        return 1;
      default:
        return 0;
    }
  });
}

int PumpBioCreateCb(BIO* bio) {
  // A new BIO starts bound to no pump; MakeCBIO sets the data right after BIO_new.
  BIO_set_shutdown(bio, 1);
  BIO_set_init(bio, 1);
  BIO_set_data(bio, nullptr);
  BIO_clear_flags(bio, ~0);
  return 1;
}

// A pump BIO owns no library memory; the pump detaches itself.
int PumpBioDestroyCb(BIO* /*bio*/) { return 1; }

}  // namespace gxr::tls::internal
