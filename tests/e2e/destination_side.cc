/*
 * Runs the destination cluster double for the end-to-end tests: two storages and a router, the
 * source's copied spaces recreated on each storage, and buckets split into two contiguous runs.
 * Start must succeed before any read. Stored and States read a storage's rows and its _cdc_state
 * records. WaitPositions re-reads States until every listed replicaset's position covers the
 * source's end. Compare assigns each expected row to the storage that owns its bucket and reports
 * each difference as text.
 */
#include "tests/e2e/destination_side.h"

#include <algorithm>
#include <utility>

#include "tests/support/e2e_model.h"
#include "tests/support/e2e_workload.h"

namespace gxr::testsupport {
namespace {

using namespace std::chrono_literals;

// Spaces whose names start with "_" or "qvx" are skipped, so Start creates no such space on the
// destination.
bool Copied(const std::string& name) { return !name.starts_with("_") && !name.starts_with("qvx"); }

// Server-side code that creates a space as the source defines it.
std::string CreateCode(const testsupport::SpaceDef& def) {
  std::string format;
  for (const testsupport::FieldDef& f : def.fields) {
    format += "{name = '" + f.name + "', type = '" + f.type + "'}, ";
  }
  std::string code = "local s = box.schema.space.create('" + def.name + "', {id = " + std::to_string(def.id) +
                     ", format = {" + format + "}}) ";
  for (const testsupport::IndexDef& index : def.indexes) {
    std::string parts;
    for (const testsupport::IndexPartDef& p : index.parts) {
      // Index parts hold zero-based field numbers, while the generated parts list counts fields
      // from 1, so field 0 becomes 1.
      parts += "{" + std::to_string(p.field + 1) + ", '" + p.type + "'}, ";
    }
    code += "s:create_index('" + index.name + "', {unique = " + (index.unique ? "true" : "false") +
            ", parts = {" + parts + "}}) ";
  }
  return code;
}

Result<Value> EvalValue(testsupport::Node& node, const std::string& code) {
  testsupport::Outcome out = node.Eval(code);
  if (!out.ok) return Error(Code::kInternal, "evaluation failed: " + out.message);
  GXR_ASSIGN_OR_RETURN(Value all, Decode(out.data));
  // A result that is not an array, or an empty one, gives nil rather than an error; otherwise only
  // the first returned value is kept.
  if (all.kind != Value::Kind::kArray || all.items.empty()) return Value::Nil();
  return all.items[0];
}

}  // namespace

DestinationSide::DestinationSide(uint32_t bucket_count)
    : bucket_count_(bucket_count), cluster_({.users = {{kUser, kPassword}}}) {
  cluster_.AddStorage("e2e-storage-1");
  cluster_.AddStorage("e2e-storage-2");
  cluster_.AddRouter();
}

Status DestinationSide::Start() {
  GXR_RETURN_IF_ERROR(cluster_.Start());
  for (size_t i = 0; i < cluster_.storage_count(); ++i) {
    for (const testsupport::SpaceDef& def : Workload::SourceSpaces()) {
      if (!Copied(def.name)) continue;
      testsupport::Outcome out = cluster_.storage(i).Eval(CreateCode(def));
      if (!out.ok) return Error(Code::kInternal, "creating " + def.name + ": " + out.message);
    }
  }
  std::vector<std::string> owners;
  // Buckets run from 1 to bucket_count_, and owners[b-1] is the replicaset uuid of the storage
  // that owns bucket b.
  for (uint32_t b = 1; b <= bucket_count_; ++b) owners.push_back(cluster_.storage(Owner(b)).options().replicaset_uuid);
  cluster_.SetBuckets(owners);
  return OkStatus();
}

size_t DestinationSide::Owner(uint64_t bucket) const {
  // per is half the bucket count, rounded up. With 5 buckets per is 3, so buckets 1–3 go to
  // storage 0 and buckets 4–5 to storage 1. The bucket must be at least 1.
  const uint64_t per = (bucket_count_ + 1) / 2;
  return static_cast<size_t>((bucket - 1) / per);
}

Result<Rows> DestinationSide::Stored(size_t i) {
  GXR_ASSIGN_OR_RETURN(Value dump, Decode(cluster_.storage(i).Dump()));
  Rows out;
  for (const ModelSpace& space : Workload::ModelSpaces()) {
    auto& rows = out[space.name];
    // The dump alternates a space name with that space's tuples, so names sit at even indexes; a
    // trailing name without tuples is ignored.
    for (size_t k = 0; k + 1 < dump.items.size(); k += 2) {
      if (dump.items[k].s != space.name) continue;
      for (const Value& t : dump.items[k + 1].items) {
        if (space.pk_field >= t.items.size()) return Error(Code::kDataLoss, "a tuple without its key: " + Text(t));
        // Rows are keyed by the encoded primary key, so if the key repeats in the dump, the last
        // tuple wins.
        rows[Encode(t.items[space.pk_field])] = Encode(t);
      }
    }
  }
  return out;
}

Result<std::map<std::string, std::optional<Positions>>> DestinationSide::States(size_t i) {
  GXR_ASSIGN_OR_RETURN(Value records,
                       EvalValue(cluster_.storage(i),
                                 "local s = box.space._cdc_state if s == nil then return {} end "
                                 "return s:select()"));
  std::map<std::string, std::optional<Positions>> out;
  for (const Value& rec : records.items) {
    if (rec.items.empty()) return Error(Code::kDataLoss, "a state record without its key");
    std::optional<Positions>& p = out[rec.items[0].s];
    // A record with no value, or a nil value, leaves its replicaset at nullopt, which
    // WaitPositions treats as not yet covered.
    if (rec.items.size() < 2 || rec.items[1].kind == Value::Kind::kNil) continue;
    p.emplace();
    for (size_t c = 0; c < rec.items[1].items.size(); ++c) {
      // Component c of the stored array becomes key c; zero components are left out, so Positions
      // holds only non-zero entries.
      if (rec.items[1].items[c].u != 0) (*p)[c] = rec.items[1].items[c].u;
    }
  }
  return out;
}

bool DestinationSide::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<size_t> seen;
    // The counts are taken before done() is called, so a request that finishes during the check
    // still wakes the wait below.
    for (size_t i = 0; i < cluster_.storage_count(); ++i) seen.push_back(cluster_.storage(i).Handled());
    if (done()) return true;
    // Nothing changes on a storage but through a request; wake on the next
    // one any storage finishes.
    bool woke = false;
    while (!woke) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      for (size_t i = 0; i < seen.size() && !woke; ++i) {
        // Earlier storages are checked with a zero wait and the last one with up to 50 ms, so each
        // pass looks at every storage and then checks the deadline again.
        woke = cluster_.storage(i).WaitHandled(seen[i], i + 1 == seen.size() ? 50ms : 0ms);
      }
    }
  }
}

bool DestinationSide::WaitPositions(const std::vector<std::string>& uuids, const std::vector<Positions>& ends,
                                    std::chrono::milliseconds timeout, std::optional<size_t> only) {
  return WaitUntil(
      [&] {
        for (size_t i = 0; i < cluster_.storage_count(); ++i) {
          if (only && i != *only) continue;
          auto states = States(i);
          // A failed read counts as not done, so the wait keeps retrying until the timeout.
          if (!states.ok()) return false;
          for (size_t r = 0; r < uuids.size(); ++r) {
            auto it = states->find(uuids[r]);
            if (it == states->end() || !it->second || !Covers(*it->second, ends[r])) return false;
          }
        }
        return true;
      },
      timeout);
}

size_t DestinationSide::OwnedRows(const Rows& expected, size_t i) const {
  size_t n = 0;
  for (const auto& [space, rows] : expected) {
    // Field 1 of each expected tuple is taken as its bucket id; a tuple with fewer fields makes
    // at() throw.
    for (const auto& [pk, tuple] : rows) n += Owner(Decode(tuple)->items.at(1).u) == i ? 1 : 0;
  }
  return n;
}

std::string DestinationSide::Compare(const Rows& expected, const std::vector<std::string>& uuids,
                                     const std::vector<Positions>& ends) {
  std::vector<Rows> want(cluster_.storage_count());
  for (const auto& [space, rows] : expected) {
    // Indexing creates an empty map for every space on every storage, so a storage that owns none
    // of a space's rows is still expected to hold it empty.
    for (size_t i = 0; i < want.size(); ++i) want[i][space];
    for (const auto& [pk, tuple] : rows) {
      const size_t owner = Owner(Decode(tuple)->items.at(1).u);
      want[owner][space][pk] = tuple;
    }
  }
  std::string out;
  for (size_t i = 0; i < want.size(); ++i) {
    const std::string name = "storage " + std::to_string(i + 1);
    auto got = Stored(i);
    if (!got.ok()) {
      out += name + ": " + got.error().ToString() + "\n";
      continue;
    }
    if (std::string d = DiffRows(want[i], *got); !d.empty()) out += name + " rows:\n" + d;
    auto states = States(i);
    if (!states.ok()) {
      out += name + ": " + states.error().ToString() + "\n";
      continue;
    }
    for (size_t r = 0; r < uuids.size(); ++r) {
      auto it = states->find(uuids[r]);
      // A missing or unfinished record compares as empty positions.
      Positions have = it != states->end() && it->second ? *it->second : Positions{};
      // Component 0 is instance-local, so it is dropped on both sides before the comparison.
      have.erase(0);
      Positions end = ends[r];
      end.erase(0);
      if (have != end) out += name + ": the position of " + uuids[r] + " is not the source's end\n";
    }
  }
  // On any mismatch, each storage's _cdc_state is appended to help diagnosis.
  if (!out.empty()) out += StatesText();
  return out;
}

std::string DestinationSide::StatesText() {
  std::string out;
  for (size_t i = 0; i < cluster_.storage_count(); ++i) {
    out += "storage " + std::to_string(i + 1) + " _cdc_state: " + cluster_.storage(i).DumpText("_cdc_state") + "\n";
  }
  return out;
}

}  // namespace gxr::testsupport
