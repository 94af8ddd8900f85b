#pragma once
// AnyBio: any library BIO seen as a byte reader and writer.
//
// A view, not an owner: the BIO must outlive it and is freed by whoever
// made it. Each call is one BIO_read or BIO_write; nothing is retried, so
// a BIO that asks to retry answers like one that failed. No transport of
// this tree needs it (the connection drives its own pumps); it serves code
// that wants to pass a library BIO where a reader or writer is taken.
//
// Thread-safety: as the BIO's own.

#include <span>
#include <string_view>

#include <openssl/bio.h>

#include "base/error.h"
#include "tls/stream.h"

namespace gxr::tls {

// "BIO write failed": a write that took fewer bytes than it was offered.
const Error& BioWriteFailedError();

class AnyBio {
 public:
  explicit AnyBio(BIO* bio) : bio_(bio) {}

  // An empty `buf` answers 0 and no error; otherwise one BIO_read: the
  // bytes it gave, or 0 and EofError() when it gave none (end of data, a
  // wish to retry and a failure alike).
  IoResult Read(std::span<char> buf);
  // Nothing to write answers 0 and no error; otherwise one BIO_write: all
  // of `data` and no error, or the bytes it took (0 when it failed) and
  // BioWriteFailedError().
  IoResult Write(std::string_view data);

 private:
  BIO* bio_;
};

}  // namespace gxr::tls
