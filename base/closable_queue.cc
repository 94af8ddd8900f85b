/*
 * The one shared error node that pushes to a closed queue return.
 */
#include "base/closable_queue.h"

namespace gxr {

const Error& QueueClosedError() {
  static const Error kErr(Code::kUnavailable, "queue closed");
  return kErr;
}

}  // namespace gxr
