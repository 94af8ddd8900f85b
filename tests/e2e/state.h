#pragma once
// The state an end-to-end run compares: replication positions and rows, in
// the forms the model, the reader and the destination's storages share.

#include <map>
#include <string>

#include "src/proto/gateway.pb.h"
#include "tests/support/source_cluster.h"

namespace gxr::testsupport {

// Positions of one replicaset, by replica id.
using Positions = testsupport::VclockMap;
// The vclock of an event as a map of its non-zero components.
Positions VclockOf(const Event& e);
// Every component of `have` is at least the one of `want`.
bool Covers(const Positions& have, const Positions& want);

// Rows by space: {space name: {canonical primary key: canonical tuple}}.
using Rows = std::map<std::string, std::map<std::string, std::string>>;
// What differs between `want` and `got`, space by space: counts of missing,
// extra and different rows with a few of each shown; "" when they agree.
std::string DiffRows(const Rows& want, const Rows& got);

}  // namespace gxr::testsupport
