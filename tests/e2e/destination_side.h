#pragma once
// DestinationSide: the destination cluster of an end-to-end run (the
// cluster double), and the comparison of what its storages hold with the
// expected state. The test thread's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "tests/e2e/state.h"
#include "tests/support/cluster/cluster.h"

namespace gxr::testsupport {

// The destination cluster: two storages and a router of the cluster double,
// the copied spaces created on both storages in the source's format, and
// the workload's buckets spread over the storages in two equal runs.
// Reads and compares what the storages hold.
class DestinationSide {
 public:
  static constexpr const char* kUser = "cdc";
  static constexpr const char* kPassword = "cdc-secret";

  explicit DestinationSide(uint32_t bucket_count);
  Status Start();
  std::string RouterAddress() { return cluster_.router(0).Address(); }
  testsupport::Node& storage(size_t i) { return cluster_.storage(i); }
  size_t storage_count() { return cluster_.storage_count(); }
  // The storage that owns `bucket`.
  size_t Owner(uint64_t bucket) const;

  // The copied spaces of storage `i`, in the expected state's form with
  // the entries of maps in key order.
  Result<Rows> Stored(size_t i);
  // Storage `i`'s `_cdc_state`: {source replicaset: position}, nullopt
  // for a load marked unfinished.
  Result<std::map<std::string, std::optional<Positions>>> States(size_t i);
  // Waits until every storage's (or only storage `only`'s) record of
  // replicaset `uuids[r]` covers `ends[r]`. False when `timeout` passes
  // first.
  bool WaitPositions(const std::vector<std::string>& uuids, const std::vector<Positions>& ends,
                     std::chrono::milliseconds timeout, std::optional<size_t> only = std::nullopt);
  // Rows of `expected` whose buckets storage `i` owns.
  size_t OwnedRows(const Rows& expected, size_t i) const;
  // Every storage against `expected`: each row on the storage that owns its
  // bucket and nowhere else, and each source's record equal to its end
  // (the instance-local component 0 aside). "" when all agree.
  std::string Compare(const Rows& expected, const std::vector<std::string>& uuids,
                      const std::vector<Positions>& ends);
  // Each storage's `_cdc_state` as text, for failure messages.
  std::string StatesText();

 private:
  // Waits until `done` holds, reading again after each request a storage
  // finishes.
  bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  const uint32_t bucket_count_;
  testsupport::Cluster cluster_;
};

}  // namespace gxr::testsupport
