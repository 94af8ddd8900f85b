#pragma once
// CdcInstance: one scripted source instance for change-capture tests.
//
// It bundles a BxpTestServer with its ReplicationServer and answers both
// connections that a replicaset streamer opens per instance:
//   - the client connection: greeting, ID (answered with error 48, as an
//     older server does), chap-sha1, PING, SELECT on the views 281 and 289
//     (the spaces of the options), and EVAL of the replicaset-UUID and
//     instance-UUID expressions, of the oldest-kept-position expression (the
//     oldest position of the log that replication() serves, {} while nothing
//     is purged or in scripted mode; a Lua table encoded as a server encodes
//     it: an array when its keys are 1..n, holes allowed, a map otherwise)
//     and of the space-format code (kSpaceFormatExpr; other expressions
//     through AnswerSpaceFormats);
//   - the replication connection: FETCH_SNAPSHOT, JOIN, SUBSCRIBE and
//     acknowledgements (replication()).
// Every connection is counted from its ID to its end, so tests can wait
// until no connection is left open.
//
// Ownership: the instance owns both servers; its destructor stops them and
// joins every thread. Thread-safety: every public method may be called from
// any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <map>
#include <string>

#include "base/result.h"
#include "tests/support/bxp_replication.h"
#include "tests/support/bxp_test_server.h"

namespace gxr::testsupport {

// The code the streamer evaluates (what a real server would run).
inline constexpr const char* kCdcReplicasetUUIDExpr =
    "local info = box.info "
    "if info.replicaset ~= nil and info.replicaset.uuid ~= nil then return info.replicaset.uuid end "
    "return info.cluster.uuid";
inline constexpr const char* kCdcInstanceUUIDExpr = "return box.info.uuid";
inline constexpr const char* kCdcOldestVClockExpr =
    "local gc = box.info.gc "
    "if gc == nil then return nil end "
    "return gc().vclock";
// The code that reads a space's format; its one argument is the space name.
inline constexpr const char* kSpaceFormatExpr =
    "local name = ...\n"
    "local space = box.space[name]\n"
    "if space == nil then\n"
    "    box.error(box.error.NO_SUCH_SPACE, name)\n"
    "end\n"
    "return space:format()\n";

struct CdcInstanceOptions {
  std::string replicaset_uuid = "7d3c1f5e-0000-4000-8000-00000000a001";
  std::string instance_uuid = "7d3c1f5e-0000-4000-8000-00000000b001";
  // Spaces of the views 281 and 289; users, listening and the rest.
  ServerOptions server;
  // "is_nullable" of format entries, by "space.field"; fields not listed
  // leave the key out.
  std::map<std::string, bool> nullable;
};

class CdcInstance {
 public:
  explicit CdcInstance(CdcInstanceOptions options = {});
  ~CdcInstance();
  CdcInstance(const CdcInstance&) = delete;
  CdcInstance& operator=(const CdcInstance&) = delete;

  Status Start();
  std::string Address() const { return server_->Address(); }
  BxpTestServer& server() { return *server_; }
  ReplicationServer& replication() { return *replication_; }

  // Answers EVAL of `expression` with the format of the space named by its
  // first argument: one row, a list of {name, type[, is_nullable]} maps in
  // position order; an unknown space gets error 36 "Space '<name>' does not
  // exist". kSpaceFormatExpr is answered so from the start.
  void AnswerSpaceFormats(const std::string& expression);

  // Connections that sent ID and have not ended yet.
  size_t OpenConnections() const;
  // Waits until exactly `n` connections are open.
  bool WaitOpenConnections(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void Track(Session& s);

  const CdcInstanceOptions options_;
  // Before the servers: their threads use these until they are joined.
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  size_t open_ = 0;  // guarded by mu_
  std::unique_ptr<BxpTestServer> server_;
  std::unique_ptr<ReplicationServer> replication_;  // destroyed first: stops the server
};

}  // namespace gxr::testsupport
