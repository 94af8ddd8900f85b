#pragma once
// The destination cluster as a skein router sees it: which destination
// replicaset owns each bucket and where each replicaset's master listens.
//
//   GXR_ASSIGN_OR_RETURN(ClusterInfo info, FetchClusterInfo(*router_conn, 30s));
//   GXR_ASSIGN_OR_RETURN(std::string owner, info.Owner(event.bucketid()));
//
// FetchClusterInfo has the router evaluate BucketDiscoveryCode() and checks the
// shape of its two results. Master URIs that the router reports with
// credentials ("user:password@host:port") are kept as "host:port" only: the
// destination dials every storage with its configured credentials, and the
// reported password is never stored, logged or shown.
//
// Thread-safety: ClusterInfo is a plain value; FetchClusterInfo blocks on one
// evaluation request and keeps no state.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "connector/connector.h"

namespace gxr::klpusher {

struct ClusterInfo {
  // Element i is the UUID of the destination replicaset that owns bucket
  // i + 1.
  std::vector<std::string> buckets;
  // Destination replicaset UUID -> its master's address ("host:port").
  std::map<std::string, std::string> masters;

  // The owner of `bucket_id`; "Bucket id <id> is out of range" unless it lies
  // between 1 and the number of buckets.
  Result<std::string> Owner(int32_t bucket_id) const;
};

// The bucket-discovery code. Its one argument is the number of seconds that
// it waits for the router to know every bucket (the router learns them in the
// background after a start); then it fails. Returns the bucket list and the
// map replicaset UUID -> master URI, for both server generations.
const std::string& BucketDiscoveryCode();

// How long the discovery code waits for a full bucket map by default.
inline constexpr Duration kDefaultBucketWait = std::chrono::seconds(30);

// Evaluates BucketDiscoveryCode() on `router` and checks its results. Errors:
// the evaluation's own, wrapped as "conn.Eval()"; no result at all; a bucket
// entry, a map key or a map value that is not text; a host map that is not a
// map. Blocks until the router answers.
Result<ClusterInfo> FetchClusterInfo(korvel::Connector& router,
                                     Duration bucket_wait = kDefaultBucketWait);

// The address part of a master URI: what follows the last "@", or the whole
// text when it has none.
std::string MasterAddress(std::string_view uri);

}  // namespace gxr::klpusher
