// try_copy: the two programs doing their main job without a database
// cluster, for a user who wants to see the copy work (tools/try.sh builds
// and runs it with the optimised programs).
//
// It runs the end-to-end tests' doubles and model: a source of two
// replicasets fed by the seeded workload, the gateway and destination
// programs as processes, and a destination cluster of two storages and a
// router. It writes the workload while the copy runs, shows what was
// written, what the destination applied and the destination's status, and
// at the end compares every storage with the workload's expected state row
// by row (and each source's stored position with the end of its log).
//
//   try_copy --gateway PATH --destination PATH [--seed N] [--rounds N]
//
// Exit status: 0 when the copy equals the source, 1 when it differs or does
// not catch up, 2 when the doubles or the programs cannot start.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/harness.h"

namespace gxr::testsupport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kScale = 0.03;  // transactions of up to 90 rows
constexpr size_t kPreload = 20;  // transactions per replicaset behind the snapshot
constexpr size_t kChunk = 10;    // rounds written before the copy must catch up with the previous chunk
constexpr auto kEvery = 500ms;   // between two progress lines
constexpr auto kCatchUp = 120s;  // for the last rows to arrive once writing stops

struct Options {
  std::string gateway;
  std::string destination;
  std::optional<uint64_t> seed;
  size_t rounds = 3000;
};

int Usage(const char* why) {
  std::cerr << why << "\nusage: try_copy --gateway PATH --destination PATH [--seed N] [--rounds N]\n";
  return 2;
}

std::optional<Options> Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--gateway") {
      o.gateway = value;
    } else if (flag == "--destination") {
      o.destination = value;
    } else if (flag == "--seed") {
      o.seed = std::strtoull(value.c_str(), nullptr, 10);
    } else if (flag == "--rounds") {
      o.rounds = std::strtoull(value.c_str(), nullptr, 10);
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || o.gateway.empty() || o.destination.empty()) return std::nullopt;
  return o;
}

// The sum of every component: a source writes one log position per row.
uint64_t Sum(const std::vector<Positions>& ends) {
  uint64_t n = 0;
  for (const Positions& p : ends) {
    for (const auto& [id, lsn] : p) n += lsn;
  }
  return n;
}

class Copy {
 public:
  explicit Copy(uint64_t seed) : src_(seed, kScale), dst_(src_.workload().bucket_count()) {}

  // The doubles and both programs, each started and ready.
  bool Start() {
    if (Status st = src_.Start(); !st.ok()) return Fail("the source double: " + st.error().ToString());
    src_.Preload(kPreload);
    if (Status st = dst_.Start(); !st.ok()) return Fail("the destination double: " + st.error().ToString());
    gw_ = std::make_unique<GatewayRunner>(dir_, src_.Addresses());
    std::string why;
    if (!gw_->Start(&why)) return Fail(why);
    dr_ = std::make_unique<DestinationRunner>(dir_, gw_->GrpcPort(), dst_.RouterAddress());
    if (!dr_->Start(&why)) return Fail(why);
    std::cout << "source instances " << src_.Addresses().size() << " in 2 replicasets, gateway gRPC at "
              << gw_->GrpcAddress() << ", destination control API at 127.0.0.1:" << dr_->HttpPort()
              << ", destination router at " << dst_.RouterAddress() << std::endl;
    return true;
  }

  // Writes `rounds` transactions to each replicaset, a chunk at a time,
  // keeping the copy at most one chunk behind.
  bool Write(size_t rounds) {
    std::vector<Positions> previous = src_.Ends();
    for (size_t done = 0; done < rounds; done += kChunk) {
      src_.Write(std::min(kChunk, rounds - done));
      if (Clock::now() - shown_ >= kEvery) Progress();
      if (!CatchUp(previous, kCatchUp)) return false;
      previous = src_.Ends();
    }
    return CatchUp(src_.Ends(), kCatchUp);
  }

  // Every storage against the source; prints the outcome.
  bool Compare() {
    const auto want = src_.workload().Expected();
    const std::string diff = dst_.Compare(want, uuids_, src_.Ends());
    size_t rows = 0;
    for (const auto& [space, r] : want) rows += r.size();
    Progress();
    if (!diff.empty()) {
      std::cout << "DIFFERENT: the destination does not hold what the source holds\n" << diff;
      return false;
    }
    std::cout << "IDENTICAL: " << rows << " rows in " << want.size()
              << " spaces, each on the storage that owns its bucket and nowhere else, and both storages "
                 "at the end of both source logs"
              << std::endl;
    return true;
  }

  // The programs' output, for a failure.
  std::string Outputs() const {
    return (gw_ ? gw_->Output() + "\n" : std::string()) + (dr_ ? dr_->Output() + "\n" : std::string());
  }

 private:
  bool Fail(const std::string& what) {
    std::cout << "cannot start: " << what << std::endl;
    return false;
  }

  // Waits until the storages hold `ends`, showing progress about once a
  // second; false when `timeout` passes first.
  bool CatchUp(const std::vector<Positions>& ends, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!dst_.WaitPositions(uuids_, ends, 1s)) {
      Progress();
      if (Clock::now() >= deadline) {
        std::cout << "the destination did not catch up within " << timeout.count() / 1000 << " s\n"
                  << dst_.StatesText();
        return false;
      }
    }
    return true;
  }

  void Progress() {
    uint64_t applied = 0;
    std::string status = "(no answer)";
    if (std::optional<std::string> body = dr_->Get("/api/v1/status")) {
      const nlohmann::json j = nlohmann::json::parse(*body, nullptr, false);
      if (j.is_object()) {
        status = j.value("status", "?");
        const nlohmann::json signature = j.value("signature", nlohmann::json::object());
        for (const auto& [uuid, sig] : signature.items()) {
          if (sig.is_number_unsigned()) applied += sig.get<uint64_t>();
        }
      }
    }
    shown_ = Clock::now();
    const double secs = std::chrono::duration<double>(shown_ - started_).count();
    std::printf("%6.1f s  rows written %8llu  rows applied %8llu  destination %s\n", secs,
                static_cast<unsigned long long>(Sum(src_.Ends())), static_cast<unsigned long long>(applied),
                status.c_str());
    std::fflush(stdout);
  }

  const Clock::time_point started_ = Clock::now();
  Clock::time_point shown_ = started_;  // the last progress line
  const std::vector<std::string> uuids_ = {SourceSide::kRs[0], SourceSide::kRs[1]};
  testsupport::TempDir dir_;
  SourceSide src_;
  DestinationSide dst_;
  std::unique_ptr<GatewayRunner> gw_;
  std::unique_ptr<DestinationRunner> dr_;
};

int Run(const Options& o) {
  const uint64_t seed = o.seed.value_or(std::random_device()());
  std::cout << "seed " << seed << " (repeat with --seed " << seed << "), " << o.rounds
            << " transactions per source replicaset" << std::endl;
  ::setenv("GXR_GATEWAY_BIN", o.gateway.c_str(), 1);
  ::setenv("GXR_DESTINATION_BIN", o.destination.c_str(), 1);
  const auto started = Clock::now();
  Copy copy(seed);
  if (!copy.Start()) {
    std::cout << copy.Outputs();
    return 2;
  }
  const bool same = copy.Write(o.rounds) && copy.Compare();
  const double secs = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("%s in %.1f s\n", same ? "converged" : "FAILED", secs);
  if (!same) std::cout << copy.Outputs();
  return same ? 0 : 1;
}

}  // namespace
}  // namespace gxr::testsupport

int main(int argc, char** argv) {
  const std::optional<gxr::testsupport::Options> o = gxr::testsupport::Parse(argc, argv);
  if (!o) return gxr::testsupport::Usage("missing or unknown arguments");
  return gxr::testsupport::Run(*o);
}
