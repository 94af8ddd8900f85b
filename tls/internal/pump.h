#pragma once
// In-memory pumps between the TLS library and a stream connection.
//
// The library never touches the network. It reads the peer's records from a
// ReadPump and writes its own into a WritePump through BIOs whose methods
// call back into the pumps (the BIO's data is a pointer to its pump). The
// connection moves bytes between the pumps and the network itself, outside
// the library and outside the connection's lock (ReadFromOnce, WriteTo).
//
// Locks: each pump has `op_mu_`, which lets one network operation at a time
// fill (or drain) it, and `data_mu_`, which guards the buffer and is also
// taken by the library callbacks inside library calls. `data_mu_` nests
// inside `op_mu_` only and is never held across network I/O; no callback
// waits on the network (an empty ReadPump answers "retry" at once).
//
// Ownership: the SSL object owns the BIOs (SSL_set_bio); the pump must
// outlive every library call on them, and Disconnect(bio) must run before
// the BIOs are freed. Pumps are not movable (BIOs point at them).

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <openssl/bio.h>

#include "tls/stream.h"

namespace gxr::tls::internal {

// Minimum free room offered to every network read: a full TLS record.
inline constexpr size_t kReadRoom = 16384;

class ReadPump {
 public:
  using Reader = std::function<IoResult(std::span<char>)>;

  // `release_buffers`: give the buffer's memory back whenever it empties.
  explicit ReadPump(bool release_buffers = false);
  ReadPump(const ReadPump&) = delete;
  ReadPump& operator=(const ReadPump&) = delete;

  // A new BIO over the read-pump method whose data is this pump, or null
  // when the library makes none. The caller owns the BIO.
  BIO* MakeCBIO();
  // Detaches this pump from `bio` (when it is attached to it); afterwards
  // every callback for the BIO finds no pump.
  void Disconnect(BIO* bio);

  // One call of `reader` with at least kReadRoom bytes of free room; the
  // bytes it answers are appended. Answers the reader's count and status
  // unchanged (both may be set). Blocks while another ReadFromOnce runs.
  IoResult ReadFromOnce(const Reader& reader);
  // The network reported end of stream; an empty pump now answers 0.
  void MarkEOF();
  // Bytes waiting for the library.
  size_t Pending() const;

  size_t CapacityForTest() const;

  // Library callback bodies (see pump.cc).
  int LibRead(BIO* bio, char* data, int size);

 private:
  const bool release_buffers_;
  std::mutex op_mu_;
  mutable std::mutex data_mu_;
  // Bytes live in [head_, tail_) of buf_ (capacity cap_). While reading_ is
  // set a network read fills [tail_, cap_), so the library only advances
  // head_ and never moves or frees the buffer.
  std::unique_ptr<char[]> buf_;  // guarded by data_mu_
  size_t cap_ = 0;               // guarded by data_mu_
  size_t head_ = 0;              // guarded by data_mu_
  size_t tail_ = 0;              // guarded by data_mu_
  bool reading_ = false;         // guarded by data_mu_
  bool eof_ = false;             // guarded by data_mu_
};

class WritePump {
 public:
  using Writer = std::function<IoResult(std::string_view)>;

  explicit WritePump(bool release_buffers = false);
  WritePump(const WritePump&) = delete;
  WritePump& operator=(const WritePump&) = delete;

  BIO* MakeCBIO();
  void Disconnect(BIO* bio);

  // One call of `writer` with every pending byte (none pending: answers 0
  // without calling it). The bytes it reports written are dropped; the rest
  // stays queued ahead of bytes the library appended meanwhile. Answers the
  // writer's count and status unchanged. Blocks while another WriteTo runs.
  IoResult WriteTo(const Writer& writer);
  // As WriteTo, but only when no other WriteTo runs: answers nullopt at once
  // (without calling `writer`) while one does, for instance a writer blocked
  // on a peer that stopped reading.
  std::optional<IoResult> TryWriteTo(const Writer& writer);
  size_t Pending() const;

  int LibWrite(BIO* bio, const char* data, int size);

 private:
  IoResult WriteToLocked(const Writer& writer);  // requires op_mu_

  const bool release_buffers_;
  std::mutex op_mu_;
  mutable std::mutex data_mu_;
  std::string buf_;      // guarded by data_mu_
  std::string sending_;  // guarded by op_mu_: bytes handed to the writer
};

// The library callbacks installed in the pump BIO methods.
int PumpWriteCb(BIO* bio, const char* data, int size);
int PumpWritePutsCb(BIO* bio, const char* text);
long PumpWriteCtrlCb(BIO* bio, int cmd, long larg, void* parg);
int PumpReadCb(BIO* bio, char* data, int size);
long PumpReadCtrlCb(BIO* bio, int cmd, long larg, void* parg);
int PumpBioCreateCb(BIO* bio);
int PumpBioDestroyCb(BIO* bio);

}  // namespace gxr::tls::internal
