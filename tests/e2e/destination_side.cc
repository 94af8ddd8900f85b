// The destination half of the end-to-end harness: the destination cluster
// double, its comparison with the expected state, and the destination
// program as a process.
#include <httplib.h>

#include <algorithm>
#include <set>
#include <utility>

#include "tests/e2e/harness.h"

namespace gxr::e2e {
namespace {

using namespace std::chrono_literals;

constexpr size_t kSamples = 5;

bool Copied(const std::string& name) { return !name.starts_with("_") && !name.starts_with("qvx"); }

// Server-side code that creates a space as the source defines it.
std::string CreateCode(const bxptest::SpaceDef& def) {
  std::string format;
  for (const bxptest::FieldDef& f : def.fields) {
    format += "{name = '" + f.name + "', type = '" + f.type + "'}, ";
  }
  std::string code = "local s = box.schema.space.create('" + def.name + "', {id = " + std::to_string(def.id) +
                     ", format = {" + format + "}}) ";
  for (const bxptest::IndexDef& index : def.indexes) {
    std::string parts;
    for (const bxptest::IndexPartDef& p : index.parts) {
      parts += "{" + std::to_string(p.field + 1) + ", '" + p.type + "'}, ";
    }
    code += "s:create_index('" + index.name + "', {unique = " + (index.unique ? "true" : "false") +
            ", parts = {" + parts + "}}) ";
  }
  return code;
}

Result<Value> EvalValue(clusterdouble::Node& node, const std::string& code) {
  clusterdouble::Outcome out = node.Eval(code);
  if (!out.ok) return Error(Code::kInternal, "evaluation failed: " + out.message);
  GXR_ASSIGN_OR_RETURN(Value all, Decode(out.data));
  if (all.kind != Value::Kind::kArray || all.items.empty()) return Value::Nil();
  return all.items[0];
}

}  // namespace

std::string DiffRows(const Rows& want, const Rows& got) {
  std::string out;
  std::set<std::string> spaces;
  for (const auto& [space, rows] : want) spaces.insert(space);
  for (const auto& [space, rows] : got) spaces.insert(space);
  const std::map<std::string, std::string> none;
  for (const std::string& space : spaces) {
    auto w = want.find(space);
    auto g = got.find(space);
    const auto& rows = w == want.end() ? none : w->second;
    const auto& have = g == got.end() ? none : g->second;
    size_t missing = 0, extra = 0, differ = 0;
    std::string samples;
    auto show = [&](const std::string& what, const std::string& tuple) {
      if (missing + extra + differ <= kSamples) samples += "\n  " + what + " " + Text(*Decode(tuple));
    };
    for (const auto& [pk, t] : rows) {
      auto h = have.find(pk);
      if (h == have.end()) {
        ++missing;
        show("missing", t);
      } else if (h->second != t) {
        ++differ;
        show("want", t);
        show("got ", h->second);
      }
    }
    for (const auto& [pk, t] : have) {
      if (rows.count(pk) == 0) {
        ++extra;
        show("extra", t);
      }
    }
    if (missing + extra + differ > 0) {
      out += space + ": " + std::to_string(missing) + " missing, " + std::to_string(extra) + " extra, " +
             std::to_string(differ) + " different of " + std::to_string(rows.size()) + samples + "\n";
    }
  }
  return out;
}

DestinationSide::DestinationSide(uint32_t bucket_count)
    : bucket_count_(bucket_count), cluster_({.users = {{kUser, kPassword}}}) {
  cluster_.AddStorage("e2e-storage-1");
  cluster_.AddStorage("e2e-storage-2");
  cluster_.AddRouter();
}

Status DestinationSide::Start() {
  GXR_RETURN_IF_ERROR(cluster_.Start());
  for (size_t i = 0; i < cluster_.storage_count(); ++i) {
    for (const bxptest::SpaceDef& def : Workload::SourceSpaces()) {
      if (!Copied(def.name)) continue;
      clusterdouble::Outcome out = cluster_.storage(i).Eval(CreateCode(def));
      if (!out.ok) return Error(Code::kInternal, "creating " + def.name + ": " + out.message);
    }
  }
  std::vector<std::string> owners;
  for (uint32_t b = 1; b <= bucket_count_; ++b) owners.push_back(cluster_.storage(Owner(b)).options().replicaset_uuid);
  cluster_.SetBuckets(owners);
  return OkStatus();
}

size_t DestinationSide::Owner(uint64_t bucket) const {
  const uint64_t per = (bucket_count_ + 1) / 2;
  return static_cast<size_t>((bucket - 1) / per);
}

Result<Rows> DestinationSide::Stored(size_t i) {
  GXR_ASSIGN_OR_RETURN(Value dump, Decode(cluster_.storage(i).Dump()));
  Rows out;
  for (const ModelSpace& space : Workload::ModelSpaces()) {
    auto& rows = out[space.name];
    for (size_t k = 0; k + 1 < dump.items.size(); k += 2) {
      if (dump.items[k].s != space.name) continue;
      for (const Value& t : dump.items[k + 1].items) {
        if (space.pk_field >= t.items.size()) return Error(Code::kDataLoss, "a tuple without its key: " + Text(t));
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
    if (rec.items.size() < 2 || rec.items[1].kind == Value::Kind::kNil) continue;
    p.emplace();
    for (size_t c = 0; c < rec.items[1].items.size(); ++c) {
      if (rec.items[1].items[c].u != 0) (*p)[c] = rec.items[1].items[c].u;
    }
  }
  return out;
}

bool DestinationSide::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<size_t> seen;
    for (size_t i = 0; i < cluster_.storage_count(); ++i) seen.push_back(cluster_.storage(i).Handled());
    if (done()) return true;
    // Nothing changes on a storage but through a request; wake on the next
    // one any storage finishes.
    bool woke = false;
    while (!woke) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      for (size_t i = 0; i < seen.size() && !woke; ++i) {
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
    for (const auto& [pk, tuple] : rows) n += Owner(Decode(tuple)->items.at(1).u) == i ? 1 : 0;
  }
  return n;
}

std::string DestinationSide::Compare(const Rows& expected, const std::vector<std::string>& uuids,
                                     const std::vector<Positions>& ends) {
  std::vector<Rows> want(cluster_.storage_count());
  for (const auto& [space, rows] : expected) {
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
      Positions have = it != states->end() && it->second ? *it->second : Positions{};
      have.erase(0);
      Positions end = ends[r];
      end.erase(0);
      if (have != end) out += name + ": the position of " + uuids[r] + " is not the source's end\n";
    }
  }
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

DestinationRunner::DestinationRunner(const testutil::TempDir& dir, int gateway_port, const std::string& router)
    : ProgramRunner(dir, "destination", "GXR_DESTINATION_BIN") {
  std::string y = "destination:\n";
  y += "  gateway:\n    host: \"127.0.0.1\"\n    port: \"" + std::to_string(gateway_port) + "\"\n";
  y += "  http_server:\n    host: \"127.0.0.1\"\n    port: \"0\"\n";
  y += "  metrics_enabled: false\n";
  y += "  skein_routers:\n    hosts:\n      - \"" + router + "\"\n";
  y += "    user: \"" + std::string(DestinationSide::kUser) + "\"\n";
  y += "    password: \"" + std::string(DestinationSide::kPassword) + "\"\n";
  // Enough retries to outlast a gateway restart under the sanitizers.
  y += "  buffer_size: 1024\n  retry_attempts: 50\n  start_retry_delay: 10\n  max_retry_delay: 200\n";
  y += "  log_type: \"console\"\n  log_level: \"info\"\n";
  config_ = dir_.Write("destination.yaml", y);
}

bool DestinationRunner::Start(std::string* why, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"--config", config_};
  argv.insert(argv.end(), args.begin(), args.end());
  // The HTTP server listens before this line is written.
  if (!Launch(argv, "Started Korvel gRPC destination", why)) return false;
  http_port_ = BoundPort("HTTP API server listening at ", why);
  if (http_port_ == 0) return false;
  httplib::Client c("127.0.0.1", http_port_);
  if (!c.Get("/api/v1/status")) {
    *why = "the destination's HTTP server does not answer\n" + Output();
    return false;
  }
  return true;
}

int DestinationRunner::Post(const std::string& path) const {
  httplib::Client c("127.0.0.1", http_port_);
  auto r = c.Post(path);
  return r ? r->status : -1;
}

std::optional<std::string> DestinationRunner::Get(const std::string& path) const {
  httplib::Client c("127.0.0.1", http_port_);
  auto r = c.Get(path);
  if (!r || r->status != 200) return std::nullopt;
  return r->body;
}

}  // namespace gxr::e2e
