#include "src/internal/config/tree.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fmt/format.h>

#include "src/internal/config/flags.h"

namespace gxr::config::internal {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

Node FromYaml(const YAML::Node& y) {
  Node n;
  switch (y.Type()) {
    case YAML::NodeType::Scalar:
      n.kind = Node::Kind::kScalar;
      n.scalar = y.Scalar();
      break;
    case YAML::NodeType::Sequence:
      n.kind = Node::Kind::kSeq;
      for (const auto& e : y) n.seq.push_back(FromYaml(e));
      break;
    case YAML::NodeType::Map:
      n.kind = Node::Kind::kMap;
      for (const auto& kv : y) {
        if (!kv.first.IsScalar()) continue;  // only text keys name settings
        n.map[Lower(kv.first.Scalar())] = FromYaml(kv.second);
      }
      break;
    default:
      break;
  }
  return n;
}

// Collects decoding failures with the key path of each.
class Decoder {
 public:
  void Fail(std::string text) { errors_.push_back(std::move(text)); }
  Status Result() const {
    if (errors_.empty()) return OkStatus();
    std::string text = fmt::format("{} error(s) decoding:\n", errors_.size());
    for (const auto& e : errors_) text += "\n* " + e;
    return Error(Code::kInvalidArgument, text);
  }

  static const char* KindName(const Node& n) {
    switch (n.kind) {
      case Node::Kind::kSeq: return "slice";
      case Node::Kind::kMap: return "map";
      case Node::Kind::kScalar: return "string";
      default: return "invalid";
    }
  }

  void Text(const Node* n, const std::string& path, std::string& out) {
    if (n == nullptr || n->kind == Node::Kind::kNull) return;
    if (n->kind != Node::Kind::kScalar) {
      Fail(fmt::format("'{}' expected type 'string', got unconvertible type '{}'", path, KindName(*n)));
      return;
    }
    out = n->scalar;
  }

  void Bool(const Node* n, const std::string& path, bool& out) {
    if (n == nullptr || n->kind == Node::Kind::kNull) return;
    if (n->kind != Node::Kind::kScalar) {
      Fail(fmt::format("'{}' expected type 'bool', got unconvertible type '{}'", path, KindName(*n)));
      return;
    }
    const std::string& s = n->scalar;
    if (s.empty()) {
      out = false;
      return;
    }
    if (auto b = ParseBoolText(s)) {
      out = *b;
      return;
    }
    if (auto num = ParseNumber(s)) {
      out = *num != 0;
      return;
    }
    Fail(fmt::format("cannot parse '{}' as bool: strconv.ParseBool: parsing \"{}\": invalid syntax", path, s));
  }

  void Uint(const Node* n, const std::string& path, uint64_t& out) {
    if (n == nullptr || n->kind == Node::Kind::kNull) return;
    if (n->kind != Node::Kind::kScalar) {
      Fail(fmt::format("'{}' expected type 'uint64', got unconvertible type '{}'", path, KindName(*n)));
      return;
    }
    const std::string& s = n->scalar;
    if (s.empty()) {
      out = 0;
      return;
    }
    if (auto b = ParseBoolText(s); b && (s != "0" && s != "1")) {
      out = *b ? 1 : 0;
      return;
    }
    auto num = ParseNumber(s);
    if (!num) {
      Fail(fmt::format("cannot parse '{}' as uint: strconv.ParseUint: parsing \"{}\": invalid syntax", path, s));
    } else if (*num < 0) {
      Fail(fmt::format("cannot parse '{}', {} overflows uint", path, s));
    } else if (*num > 18446744073709551615.0L) {
      Fail(fmt::format("cannot parse '{}' as uint: strconv.ParseUint: parsing \"{}\": value out of range", path, s));
    } else {
      out = static_cast<uint64_t>(*num);
    }
  }

  void Int(const Node* n, const std::string& path, int64_t& out) {
    if (n == nullptr || n->kind == Node::Kind::kNull) return;
    if (n->kind != Node::Kind::kScalar) {
      Fail(fmt::format("'{}' expected type 'int64', got unconvertible type '{}'", path, KindName(*n)));
      return;
    }
    const std::string& s = n->scalar;
    if (s.empty()) {
      out = 0;
      return;
    }
    if (auto b = ParseBoolText(s); b && (s != "0" && s != "1")) {
      out = *b ? 1 : 0;
      return;
    }
    auto num = ParseNumber(s);
    if (!num) {
      Fail(fmt::format("cannot parse '{}' as int: strconv.ParseInt: parsing \"{}\": invalid syntax", path, s));
    } else if (*num < -9223372036854775808.0L || *num > 9223372036854775807.0L) {
      Fail(fmt::format("cannot parse '{}' as int: strconv.ParseInt: parsing \"{}\": value out of range", path, s));
    } else {
      out = static_cast<int64_t>(*num);
    }
  }

  // A list: a sequence, or a text split at commas (an empty text is an
  // empty list). `elem` decodes one element.
  template <class T, class F>
  void List(const Node* n, const std::string& path, std::optional<std::vector<T>>& out, F elem) {
    if (n == nullptr || n->kind == Node::Kind::kNull) return;
    std::vector<Node> items;
    if (n->kind == Node::Kind::kSeq) {
      items = n->seq;
    } else if (n->kind == Node::Kind::kScalar) {
      if (!n->scalar.empty()) {
        size_t start = 0;
        while (true) {
          size_t comma = n->scalar.find(',', start);
          items.push_back(Node::Scalar(n->scalar.substr(start, comma - start)));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      }
    } else {
      Fail(fmt::format("'{}': source data must be an array or slice, got map", path));
      return;
    }
    std::vector<T> values(items.size());
    for (size_t i = 0; i < items.size(); ++i) elem(&items[i], fmt::format("{}[{}]", path, i), values[i]);
    out = std::move(values);
  }

  // A record: a map; returns the map node or nullptr when absent.
  const Node* Record(const Node* n, const std::string& path) {
    if (n == nullptr || n->kind == Node::Kind::kNull) return nullptr;
    if (n->kind != Node::Kind::kMap) {
      Fail(fmt::format("'{}' expected a map, got '{}'", path, KindName(*n)));
      return nullptr;
    }
    return n;
  }

  static const Node* Child(const Node* m, const char* key) {
    if (m == nullptr) return nullptr;
    auto it = m->map.find(key);
    return it == m->map.end() ? nullptr : &it->second;
  }

  void EndpointRec(const Node* n, const std::string& path, std::optional<Endpoint>& out) {
    const Node* m = Record(n, path);
    if (m == nullptr) return;
    Endpoint e;
    Text(Child(m, "port"), path + ".port", e.Port);
    Text(Child(m, "host"), path + ".host", e.Host);
    out = std::move(e);
  }

  void KorvelRec(const Node* n, const std::string& path, Korvel& out) {
    const Node* m = Record(n, path);
    if (m == nullptr) return;
    Text(Child(m, "user"), path + ".user", out.User);
    Text(Child(m, "password"), path + ".password", out.Password);
    Text(Child(m, "uri"), path + ".uri", out.Uri);
  }

  void SslOptsRec(const Node* n, const std::string& path, SslOpts& out) {
    const Node* m = Record(n, path);
    if (m == nullptr) return;
    Text(Child(m, "uri_regexp"), path + ".uri_regexp", out.UriRegexp);
    Text(Child(m, "key_file"), path + ".key_file", out.KeyFile);
    Text(Child(m, "cert_file"), path + ".cert_file", out.CertFile);
    Text(Child(m, "ca_file"), path + ".ca_file", out.CaFile);
    Text(Child(m, "ciphers"), path + ".ciphers", out.Ciphers);
  }

  void SslList(const Node* n, const std::string& path, SslOptsSlice& out) {
    std::optional<std::vector<SslOpts>> list;
    List(n, path, list, [&](const Node* e, const std::string& p, SslOpts& o) { SslOptsRec(e, p, o); });
    if (list) out = std::move(*list);
  }

  void GatewayRec(const Node* m, Gateway& g) {
    const std::string p = "gateway";
    EndpointRec(Child(m, "grpc_server"), p + ".grpc_server", g.GrpcServer);
    EndpointRec(Child(m, "http_server"), p + ".http_server", g.HTTPServer);
    Bool(Child(m, "metrics_enabled"), p + ".metrics_enabled", g.MetricsEnabled);
    Text(Child(m, "log_type"), p + ".log_type", g.LogType);
    Text(Child(m, "log_level"), p + ".log_level", g.LogLevel);
    Text(Child(m, "log_path"), p + ".log_path", g.LogPath);
    Int(Child(m, "max_cpu"), p + ".max_cpu", g.MaxCPU);
    Text(Child(m, "replica_type"), p + ".replica_type", g.ReplicaType);
    Text(Child(m, "replica_uuid"), p + ".replica_uuid", g.ReplicaUUID);
    List(Child(m, "stream_instances"), p + ".stream_instances", g.StreamInstances,
         [&](const Node* e, const std::string& path, Korvel& k) { KorvelRec(e, path, k); });
    Uint(Child(m, "start_retry_delay"), p + ".start_retry_delay", g.StartRetryDelay);
    Uint(Child(m, "max_retry_delay"), p + ".max_retry_delay", g.MaxRetryDelay);
    Uint(Child(m, "retry_attempts"), p + ".retry_attempts", g.RetryAttempts);
    Uint(Child(m, "report_interval"), p + ".report_interval", g.ReportInterval);
    SslList(Child(m, "ssl_opts"), p + ".ssl_opts", g.SslOpts);
  }

  void DestinationRec(const Node* m, Destination& d) {
    const std::string p = "destination";
    Bool(Child(m, "metrics_enabled"), p + ".metrics_enabled", d.MetricsEnabled);
    EndpointRec(Child(m, "http_server"), p + ".http_server", d.HTTPServer);
    EndpointRec(Child(m, "gateway"), p + ".gateway", d.Gateway);
    Int(Child(m, "buffer_size"), p + ".buffer_size", d.BufferSize);
    Uint(Child(m, "start_retry_delay"), p + ".start_retry_delay", d.StartRetryDelay);
    Uint(Child(m, "max_retry_delay"), p + ".max_retry_delay", d.MaxRetryDelay);
    Uint(Child(m, "retry_attempts"), p + ".retry_attempts", d.RetryAttempts);
    if (const Node* r = Record(Child(m, "skein_routers"), p + ".skein_routers")) {
      SkeinRouters s;
      List(Child(r, "hosts"), p + ".skein_routers.hosts", s.Hosts,
           [&](const Node* e, const std::string& path, std::string& h) { Text(e, path, h); });
      Text(Child(r, "user"), p + ".skein_routers.user", s.User);
      Text(Child(r, "password"), p + ".skein_routers.password", s.Pass);
      d.SkeinRouters = std::move(s);
    }
    Text(Child(m, "log_type"), p + ".log_type", d.LogType);
    Text(Child(m, "log_level"), p + ".log_level", d.LogLevel);
    Text(Child(m, "log_path"), p + ".log_path", d.LogPath);
    Uint(Child(m, "report_interval"), p + ".report_interval", d.ReportInterval);
    Int(Child(m, "max_cpu"), p + ".max_cpu", d.MaxCPU);
    SslList(Child(m, "ssl_opts"), p + ".ssl_opts", d.SslOpts);
  }

 private:
  // A number written in any of YAML's forms: decimal, 0x/0o/0b prefixes,
  // underscores, or a floating-point value without a fraction.
  static std::optional<long double> ParseNumber(std::string_view s) {
    std::string t;
    for (char c : s) {
      if (c != '_') t += c;
    }
    bool neg = false;
    std::string_view v = t;
    if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
      neg = v[0] == '-';
      v.remove_prefix(1);
    }
    if (v.empty()) return std::nullopt;
    int base = 10;
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) base = 16;
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'O')) base = 8;
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'b' || v[1] == 'B')) base = 2;
    if (base != 10) v.remove_prefix(2);
    uint64_t u = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), u, base);
    if (ec == std::errc() && ptr == v.data() + v.size()) {
      long double r = static_cast<long double>(u);
      return neg ? -r : r;
    }
    if (ec == std::errc::result_out_of_range) return neg ? -1e30L : 1e30L;
    if (base != 10) return std::nullopt;
    double d = 0;
    auto [p2, ec2] = std::from_chars(v.data(), v.data() + v.size(), d);
    if (ec2 != std::errc() || p2 != v.data() + v.size() || !std::isfinite(d) || std::trunc(d) != d) {
      return std::nullopt;
    }
    return neg ? -static_cast<long double>(d) : static_cast<long double>(d);
  }

  std::vector<std::string> errors_;
};

}  // namespace

Result<Node> ParseYaml(const std::string& text) {
  YAML::Node y;
  try {
    y = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Error(Code::kInvalidArgument, e.what());
  }
  if (y.IsNull()) {
    Node n;
    n.kind = Node::Kind::kMap;
    return n;
  }
  if (!y.IsMap()) {
    return Error(Code::kInvalidArgument, "yaml: the document is not a map of settings");
  }
  return FromYaml(y);
}

void SetPath(Node& root, std::string_view dotted, std::string value) {
  Node* n = &root;
  while (true) {
    if (n->kind != Node::Kind::kMap) {
      *n = Node();
      n->kind = Node::Kind::kMap;
    }
    size_t dot = dotted.find('.');
    std::string key(dotted.substr(0, dot));
    if (dot == std::string_view::npos) {
      n->map[key] = Node::Scalar(std::move(value));
      return;
    }
    n = &n->map[key];
    dotted.remove_prefix(dot + 1);
  }
}

void Merge(Node& base, const Node& top) {
  if (top.kind == Node::Kind::kNull) return;
  if (base.kind == Node::Kind::kMap && top.kind == Node::Kind::kMap) {
    for (const auto& [k, v] : top.map) {
      auto it = base.map.find(k);
      if (it == base.map.end()) {
        base.map.emplace(k, v);
      } else {
        Merge(it->second, v);
      }
    }
    return;
  }
  base = top;
}

namespace {
void CollectLeaves(const Node& n, const std::string& prefix, std::vector<std::string>& out) {
  if (n.kind == Node::Kind::kMap && !n.map.empty()) {
    for (const auto& [k, v] : n.map) CollectLeaves(v, prefix.empty() ? k : prefix + "." + k, out);
    return;
  }
  if (!prefix.empty()) out.push_back(prefix);
}
}  // namespace

std::vector<std::string> LeafPaths(const Node& root) {
  std::vector<std::string> out;
  CollectLeaves(root, "", out);
  return out;
}

Node* Find(Node& root, std::string_view dotted) {
  Node* n = &root;
  while (true) {
    if (n->kind != Node::Kind::kMap) return nullptr;
    size_t dot = dotted.find('.');
    auto it = n->map.find(std::string(dotted.substr(0, dot)));
    if (it == n->map.end()) return nullptr;
    n = &it->second;
    if (dot == std::string_view::npos) return n;
    dotted.remove_prefix(dot + 1);
  }
}

Status Decode(const Node& root, Config& out) {
  Decoder d;
  if (const Node* g = d.Record(Decoder::Child(&root, "gateway"), "gateway")) {
    Gateway rec;
    d.GatewayRec(g, rec);
    out.Gateway = std::move(rec);
  }
  if (const Node* dst = d.Record(Decoder::Child(&root, "destination"), "destination")) {
    Destination rec;
    d.DestinationRec(dst, rec);
    out.Destination = std::move(rec);
  }
  d.Bool(Decoder::Child(&root, "rebootstrap"), "rebootstrap", out.rebootstrap);
  d.Bool(Decoder::Child(&root, "force"), "force", out.force);
  return d.Result();
}

}  // namespace gxr::config::internal
