#pragma once
// Registration of the database's MessagePack extension types with the
// process-wide registry of msgpack/extension.h:
//   1 decimal (decimal::Decimal), 2 UUID (uuid::UUID), 3 error stack
//   (BoxError), 4 datetime (datetime::Datetime), 6 interval
//   (datetime::Interval).
// After the call, every decoding of a value of any type yields these types
// and every generic encoding of them writes their payloads.
//
// Programs call it first thing in main(); tests call it in their set-up.
// Idempotent and thread-safe (the work runs once; concurrent callers wait
// for it to finish).

namespace gxr::korvel {

void RegisterExtensions();

}  // namespace gxr::korvel
