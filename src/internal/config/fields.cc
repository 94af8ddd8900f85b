#include "src/internal/config/fields.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <fmt/format.h>

#include "connector/ssl_dial.h"
#include "src/internal/config/flags.h"
#include "tls/ctx.h"

namespace gxr::config::internal {

// Collects decoding failures with the key path of each.
class Decoder {
 public:
  void Fail(std::string text) { errors_.push_back(std::move(text)); }
  // A key that no field names, by its dotted path.
  void Unknown(std::string path) { unknown_.push_back(std::move(path)); }
  std::vector<std::string> TakeUnknown() { return std::move(unknown_); }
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

  // A 64-bit integer, signed or not: digits in any of YAML's forms, or a
  // boolean word (true is 1).
  template <class T>
  void Integer(const Node* n, const std::string& path, T& out) {
    constexpr bool kSigned = std::is_signed_v<T>;
    const char* kind = kSigned ? "int" : "uint";
    const char* parser = kSigned ? "ParseInt" : "ParseUint";
    if (n == nullptr || n->kind == Node::Kind::kNull) return;
    if (n->kind != Node::Kind::kScalar) {
      Fail(fmt::format("'{}' expected type '{}64', got unconvertible type '{}'", path, kind, KindName(*n)));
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
      Fail(fmt::format("cannot parse '{}' as {}: strconv.{}: parsing \"{}\": invalid syntax", path, kind, parser, s));
    } else if (!kSigned && *num < 0) {
      Fail(fmt::format("cannot parse '{}', {} overflows uint", path, s));
    } else if (*num < static_cast<long double>(std::numeric_limits<T>::min()) ||
               *num > static_cast<long double>(std::numeric_limits<T>::max())) {
      Fail(fmt::format("cannot parse '{}' as {}: strconv.{}: parsing \"{}\": value out of range", path, kind, parser,
                       s));
    } else {
      out = static_cast<T>(*num);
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

  static const Node* Child(const Node* m, std::string_view key) {
    if (m == nullptr) return nullptr;
    auto it = m->map.find(std::string(key));
    return it == m->map.end() ? nullptr : &it->second;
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
  std::vector<std::string> unknown_;
};


// Collects validation failures in record order.
class Checker {
 public:
  // A failed rule of the record validator's kind.
  void Fail(const std::string& path, std::string_view field, std::string_view tag) {
    lines_.push_back(
        fmt::format("Key: '{}' Error:Field validation for '{}' failed on the '{}' tag", path, field, tag));
  }
  // A value the program cannot use, named by its dotted key.
  void Refuse(const std::string& key, std::string_view text) { lines_.push_back(fmt::format("{}: {}", key, text)); }

  // Whether the files the settings name are opened: only in the running
  // program's own section (the other program may run on another machine).
  bool open_files = false;

  Status Result() const {
    if (lines_.empty()) return OkStatus();
    std::string text;
    for (const auto& l : lines_) text += (text.empty() ? "" : "\n") + l;
    return Error(Code::kInvalidArgument, text);
  }

 private:
  std::vector<std::string> lines_;
};

namespace {

// Every field of `rec`, from the record's map node `map`.
// Keys of `map` that no field names are reported as unknown.
template <class Rec>
void DecodeFields(Decoder& d, const Node* map, const std::string& path, Rec& rec) {
  const auto& fields = Fields<Rec>();
  for (const auto& f : fields) {
    f.parse(d, Decoder::Child(map, f.key), path + "." + std::string(f.key), rec);
  }
  for (const auto& entry : map->map) {
    const std::string& key = entry.first;
    if (std::none_of(fields.begin(), fields.end(), [&](const auto& f) { return f.key == key; })) {
      d.Unknown(path + "." + key);
    }
  }
}

// Every rule of `rec`'s fields.
template <class Rec>
void CheckFields(Checker& c, const Where& at, const Rec& rec) {
  for (const auto& f : Fields<Rec>()) {
    if (f.check) f.check(c, Where{at.path + "." + std::string(f.name), at.key + "." + std::string(f.key)}, f.name, rec);
  }
}

// Parsers.

template <class Rec>
auto ParseText(std::string Rec::*m) {
  return [m](Decoder& d, const Node* n, const std::string& path, Rec& r) { d.Text(n, path, r.*m); };
}
template <class Rec>
auto ParseBool(bool Rec::*m) {
  return [m](Decoder& d, const Node* n, const std::string& path, Rec& r) { d.Bool(n, path, r.*m); };
}
// A signed or unsigned 64-bit integer.
template <class Rec, class T>
auto ParseInteger(T Rec::*m) {
  return [m](Decoder& d, const Node* n, const std::string& path, Rec& r) { d.Integer(n, path, r.*m); };
}
// A count of queued items: a value below 1 gives 1, the smallest queue
// that still hands items on (0 asks for no buffering, and a negative size
// is no size at all).
template <class Rec>
auto ParseQueueSize(int64_t Rec::*m) {
  return [m](Decoder& d, const Node* n, const std::string& path, Rec& r) {
    if (n == nullptr || n->kind == Node::Kind::kNull) return;
    d.Integer(n, path, r.*m);
    if (r.*m < 1) r.*m = 1;
  };
}
// A sub-record, decoded with its own table.
template <class Rec, class Sub>
auto ParseRecord(std::optional<Sub> Rec::*m) {
  return [m](Decoder& d, const Node* n, const std::string& path, Rec& r) {
    const Node* map = d.Record(n, path);
    if (map == nullptr) return;
    Sub sub;
    DecodeFields(d, map, path, sub);
    r.*m = std::move(sub);
  };
}
// A list of sub-records, each decoded with its own table.
template <class Sub>
void ParseRecordList(Decoder& d, const Node* n, const std::string& path, std::optional<std::vector<Sub>>& out) {
  d.List(n, path, out, [&](const Node* e, const std::string& p, Sub& s) {
    if (const Node* map = d.Record(e, p)) DecodeFields(d, map, p, s);
  });
}
template <class Rec, class Sub>
auto ParseList(std::optional<std::vector<Sub>> Rec::*m) {
  return [m](Decoder& d, const Node* n, const std::string& path, Rec& r) { ParseRecordList(d, n, path, r.*m); };
}
// As ParseList, for a list that is empty rather than absent when not given.
template <class Rec, class Sub>
auto ParseList(std::vector<Sub> Rec::*m) {
  return [m](Decoder& d, const Node* n, const std::string& path, Rec& r) {
    std::optional<std::vector<Sub>> list;
    ParseRecordList(d, n, path, list);
    if (list) r.*m = std::move(*list);
  };
}
template <class Rec>
auto ParseTextList(std::optional<std::vector<std::string>> Rec::*m) {
  return [m](Decoder& d, const Node* n, const std::string& path, Rec& r) {
    d.List(n, path, r.*m, [&](const Node* e, const std::string& p, std::string& s) { d.Text(e, p, s); });
  };
}

// Rules.

// `required`: a text that is not empty.
template <class Rec>
auto Required(std::string Rec::*m) {
  return [m](Checker& c, const Where& at, std::string_view name, const Rec& r) {
    if ((r.*m).empty()) c.Fail(at.path, name, "required");
  };
}
// `required`: a list that is present (possibly empty); its elements are
// not checked.
template <class Rec, class T>
auto Required(std::optional<std::vector<T>> Rec::*m) {
  return [m](Checker& c, const Where& at, std::string_view name, const Rec& r) {
    if (!(r.*m).has_value()) c.Fail(at.path, name, "required");
  };
}
// A sub-record: checked with its own rules when present; when absent,
// `required` fails it.
template <class Rec, class Sub>
auto Present(std::optional<Sub> Rec::*m, bool required) {
  return [m, required](Checker& c, const Where& at, std::string_view name, const Rec& r) {
    if (r.*m) {
      CheckFields(c, at, *(r.*m));
    } else if (required) {
      c.Fail(at.path, name, "required");
    }
  };
}
// `required_if=MetricsEnabled true`, and the sub-record's rules when present.
template <class Rec, class Sub>
auto RequiredWithMetrics(std::optional<Sub> Rec::*m) {
  return [m](Checker& c, const Where& at, std::string_view name, const Rec& r) {
    if (r.*m) {
      CheckFields(c, at, *(r.*m));
    } else if (r.MetricsEnabled) {
      c.Fail(at.path, name, "required_if");
    }
  };
}
// `dive`: each element with its own rules.
template <class Rec, class Sub>
auto Dive(std::vector<Sub> Rec::*m) {
  return [m](Checker& c, const Where& at, std::string_view, const Rec& r) {
    const auto& list = r.*m;
    for (size_t i = 0; i < list.size(); ++i) {
      CheckFields(c, Where{fmt::format("{}[{}]", at.path, i), fmt::format("{}[{}]", at.key, i)}, list[i]);
    }
  };
}
// `regexp`: empty, or an expression that compiles.
template <class Rec>
auto Regexp(std::string Rec::*m) {
  return [m](Checker& c, const Where& at, std::string_view name, const Rec& r) {
    const std::string& expr = r.*m;
    if (expr.empty()) return;
    RE2::Options opts;
    opts.set_log_errors(false);
    if (!RE2(expr, opts).ok()) c.Fail(at.path, name, "regexp");
  };
}

// Both rules, in order.
template <class Rec, class A, class B>
auto Both(A a, B b) {
  return [a, b](Checker& c, const Where& at, std::string_view name, const Rec& r) {
    a(c, at, name, r);
    b(c, at, name, r);
  };
}

// How an address is used: a listener may ask for port 0 (the kernel picks
// one, and the program logs it); a peer is dialled and needs a real port.
enum class Use { kListen, kDial };

// An address both the gRPC and the HTTP code can read as "host:port": a
// port of at most five decimal digits within range, and an IPv6 host in
// brackets ("[::]"), since an unbracketed one runs into the port's colon.
// Empty values are left to `required`.
template <class Rec>
auto Address(std::optional<Endpoint> Rec::*m, Use use) {
  return [m, use](Checker& c, const Where& at, std::string_view, const Rec& r) {
    if (!(r.*m)) return;
    const Endpoint& e = *(r.*m);
    const std::string& port = e.Port;
    const unsigned lowest = use == Use::kListen ? 0 : 1;
    const bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char ch) {
                          return ch >= '0' && ch <= '9';
                        });
    const unsigned long value = digits && !port.empty() ? std::stoul(port) : 0;
    if (!port.empty() && (!digits || value < lowest || value > 65535)) {
      c.Refuse(at.key + ".port", fmt::format("\"{}\" is not a port number from {} to 65535", port, lowest));
    }
    const std::string& host = e.Host;
    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (!bracketed && host.find(':') != std::string::npos) {
      std::string_view bare = host;
      while (!bare.empty() && bare.front() == '[') bare.remove_prefix(1);
      while (!bare.empty() && bare.back() == ']') bare.remove_suffix(1);
      c.Refuse(at.key + ".host",
               fmt::format("\"{}\" has colons but no brackets: write an IPv6 address as \"[{}]\"", host, bare));
    }
  };
}

// A TLS file the program reads when it dials (a CA, certificate or key):
// it must be readable now, and hold what the dial will read from it, so
// that a wrong path or a wrong file is named at start rather than when a
// source is dialled. `load` is the dial's own step for the file
// (korvel::SslLoadCert, SslLoadKey, SslLoadCa), run on a context of its
// own. An empty name passes.
template <class Rec>
auto TlsFile(std::string Rec::*m, Status (*load)(tls::Ctx&, const std::string&)) {
  return [m, load](Checker& c, const Where& at, std::string_view, const Rec& r) {
    const std::string& file = r.*m;
    if (file.empty() || !c.open_files) return;
    // Non-blocking: a FIFO given by mistake must not hang the start.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      c.Refuse(at.key, fmt::format("open {}: {}", file, std::strerror(errno)));
      return;
    }
    struct stat st {};
    int stat_rc = ::fstat(fd, &st);
    ::close(fd);
    if (stat_rc == 0 && S_ISDIR(st.st_mode)) {
      c.Refuse(at.key, fmt::format("{} is a directory", file));
      return;
    }
    if (stat_rc != 0 || !S_ISREG(st.st_mode)) return;  // read only when dialling
    if (st.st_size == 0) {
      c.Refuse(at.key, fmt::format("{} is empty", file));
      return;
    }
    Result<std::shared_ptr<tls::Ctx>> ctx = tls::Ctx::NewCtxWithVersion(static_cast<int>(tls::SslVersion::kTLSv1_2));
    Status s = ctx.ok() ? load(**ctx, file) : Status(ctx.error());
    if (s.ok()) return;
    // The TLS library's errors come one per line; a refusal is one line.
    std::string text = s.error().ToString();
    for (size_t at_nl; (at_nl = text.find('\n')) != std::string::npos;) text.replace(at_nl, 1, "; ");
    c.Refuse(at.key, text);
  };
}

constexpr std::nullopt_t kNoDefault = std::nullopt;
constexpr std::nullptr_t kNoRule = nullptr;

}  // namespace

// The tables.

template <>
const std::vector<Field<Endpoint>>& Fields() {
  static const auto* fields = new std::vector<Field<Endpoint>>{
      {"port", "Port", kNoDefault, ParseText(&Endpoint::Port), Required(&Endpoint::Port)},
      {"host", "Host", kNoDefault, ParseText(&Endpoint::Host), Required(&Endpoint::Host)},
  };
  return *fields;
}

// The element rules of `stream_instances` are never evaluated (the list
// has no `dive`), so its fields carry none.
template <>
const std::vector<Field<Korvel>>& Fields() {
  static const auto* fields = new std::vector<Field<Korvel>>{
      {"user", "User", kNoDefault, ParseText(&Korvel::User), kNoRule},
      {"password", "Password", kNoDefault, ParseText(&Korvel::Password), kNoRule},
      {"uri", "Uri", kNoDefault, ParseText(&Korvel::Uri), kNoRule},
  };
  return *fields;
}

template <>
const std::vector<Field<SkeinRouters>>& Fields() {
  static const auto* fields = new std::vector<Field<SkeinRouters>>{
      {"hosts", "Hosts", kNoDefault, ParseTextList(&SkeinRouters::Hosts), Required(&SkeinRouters::Hosts)},
      {"user", "User", kNoDefault, ParseText(&SkeinRouters::User), Required(&SkeinRouters::User)},
      {"password", "Pass", kNoDefault, ParseText(&SkeinRouters::Pass), Required(&SkeinRouters::Pass)},
  };
  return *fields;
}

template <>
const std::vector<Field<SslOpts>>& Fields() {
  static const auto* fields = new std::vector<Field<SslOpts>>{
      {"uri_regexp", "UriRegexp", kNoDefault, ParseText(&SslOpts::UriRegexp), Regexp(&SslOpts::UriRegexp)},
      {"key_file", "KeyFile", kNoDefault, ParseText(&SslOpts::KeyFile), TlsFile(&SslOpts::KeyFile, korvel::SslLoadKey)},
      {"cert_file", "CertFile", kNoDefault, ParseText(&SslOpts::CertFile),
       TlsFile(&SslOpts::CertFile, korvel::SslLoadCert)},
      {"ca_file", "CaFile", kNoDefault, ParseText(&SslOpts::CaFile), TlsFile(&SslOpts::CaFile, korvel::SslLoadCa)},
      {"ciphers", "Ciphers", kNoDefault, ParseText(&SslOpts::Ciphers), kNoRule},
  };
  return *fields;
}

template <>
const std::vector<Field<Gateway>>& Fields() {
  using G = Gateway;
  static const auto* fields = new std::vector<Field<G>>{
      {"grpc_server", "GrpcServer", kNoDefault, ParseRecord(&G::GrpcServer),
       Both<G>(Present(&G::GrpcServer, true), Address(&G::GrpcServer, Use::kListen))},
      {"http_server", "HTTPServer", kNoDefault, ParseRecord(&G::HTTPServer),
       Both<G>(RequiredWithMetrics(&G::HTTPServer), Address(&G::HTTPServer, Use::kListen))},
      {"metrics_enabled", "MetricsEnabled", "false", ParseBool(&G::MetricsEnabled), kNoRule},
      {"log_type", "LogType", "plain", ParseText(&G::LogType), kNoRule},
      {"log_level", "LogLevel", "info", ParseText(&G::LogLevel), kNoRule},
      {"log_path", "LogPath", kNoDefault, ParseText(&G::LogPath), kNoRule},
      {"max_cpu", "MaxCPU", kNoDefault, ParseInteger(&G::MaxCPU), kNoRule},
      {"replica_type", "ReplicaType", "anonymous", ParseText(&G::ReplicaType), kNoRule},
      {"replica_uuid", "ReplicaUUID", kNoDefault, ParseText(&G::ReplicaUUID), kNoRule},
      {"stream_instances", "StreamInstances", kNoDefault, ParseList(&G::StreamInstances),
       Required(&G::StreamInstances)},
      {"start_retry_delay", "StartRetryDelay", "300", ParseInteger(&G::StartRetryDelay), kNoRule},
      {"max_retry_delay", "MaxRetryDelay", "3000", ParseInteger(&G::MaxRetryDelay), kNoRule},
      {"retry_attempts", "RetryAttempts", "5", ParseInteger(&G::RetryAttempts), kNoRule},
      {"report_interval", "ReportInterval", "60", ParseInteger(&G::ReportInterval), kNoRule},
      {"ssl_opts", "SslOpts", kNoDefault, ParseList(&G::SslOpts), Dive(&G::SslOpts)},
  };
  return *fields;
}

template <>
const std::vector<Field<Destination>>& Fields() {
  using D = Destination;
  static const auto* fields = new std::vector<Field<D>>{
      {"metrics_enabled", "MetricsEnabled", "false", ParseBool(&D::MetricsEnabled), kNoRule},
      {"http_server", "HTTPServer", kNoDefault, ParseRecord(&D::HTTPServer),
       Both<D>(RequiredWithMetrics(&D::HTTPServer), Address(&D::HTTPServer, Use::kListen))},
      {"gateway", "Gateway", kNoDefault, ParseRecord(&D::Gateway),
       Both<D>(Present(&D::Gateway, true), Address(&D::Gateway, Use::kDial))},
      {"buffer_size", "BufferSize", "1024", ParseQueueSize(&D::BufferSize), kNoRule},
      {"commit_group_size", "CommitGroupSize", "512", ParseQueueSize(&D::CommitGroupSize), kNoRule},
      {"start_retry_delay", "StartRetryDelay", "300", ParseInteger(&D::StartRetryDelay), kNoRule},
      {"max_retry_delay", "MaxRetryDelay", "3000", ParseInteger(&D::MaxRetryDelay), kNoRule},
      {"retry_attempts", "RetryAttempts", "5", ParseInteger(&D::RetryAttempts), kNoRule},
      {"skein_routers", "SkeinRouters", kNoDefault, ParseRecord(&D::SkeinRouters), Present(&D::SkeinRouters, false)},
      {"log_type", "LogType", "plain", ParseText(&D::LogType), kNoRule},
      {"log_level", "LogLevel", "info", ParseText(&D::LogLevel), kNoRule},
      {"log_path", "LogPath", kNoDefault, ParseText(&D::LogPath), kNoRule},
      {"report_interval", "ReportInterval", "60", ParseInteger(&D::ReportInterval), kNoRule},
      {"max_cpu", "MaxCPU", kNoDefault, ParseInteger(&D::MaxCPU), kNoRule},
      {"ssl_opts", "SslOpts", kNoDefault, ParseList(&D::SslOpts), Dive(&D::SslOpts)},
  };
  return *fields;
}

namespace {
template <class Rec>
void SetDefaultsOf(Node& root, const std::string& section) {
  for (const auto& f : Fields<Rec>()) {
    if (f.default_text) SetPath(root, section + "." + std::string(f.key), std::string(*f.default_text));
  }
}

// A section of the file, decoded with its table.
template <class Rec>
void DecodeSection(Decoder& d, const Node& root, const char* key, std::optional<Rec>& out) {
  const Node* map = d.Record(Decoder::Child(&root, key), key);
  if (map == nullptr) return;
  Rec rec;
  DecodeFields(d, map, key, rec);
  out = std::move(rec);
}
}  // namespace

void SetDefaults(Node& root, const std::string& section) {
  if (section == "gateway") SetDefaultsOf<Gateway>(root, section);
  if (section == "destination") SetDefaultsOf<Destination>(root, section);
}

// The top-level keys: the sections and the flags' keys.
constexpr std::string_view kTopKeys[] = {"gateway", "destination", "rebootstrap", "force", "config"};

Status Decode(const Node& root, Config& out, std::vector<std::string>& unknown) {
  Decoder d;
  DecodeSection(d, root, "gateway", out.Gateway);
  DecodeSection(d, root, "destination", out.Destination);
  d.Bool(Decoder::Child(&root, "rebootstrap"), "rebootstrap", out.rebootstrap);
  d.Bool(Decoder::Child(&root, "force"), "force", out.force);
  unknown.clear();
  for (const auto& entry : root.map) {
    if (std::find(std::begin(kTopKeys), std::end(kTopKeys), entry.first) == std::end(kTopKeys)) {
      unknown.push_back(entry.first);
    }
  }
  for (auto& key : d.TakeUnknown()) unknown.push_back(std::move(key));
  std::sort(unknown.begin(), unknown.end());
  return d.Result();
}

Status Check(const Config& config) {
  Checker c;
  // A section is checked whenever it is present, also the other program's.
  if (config.Destination) {
    c.open_files = config.configType == kConfigTypeDestination;
    CheckFields(c, Where{"Config.Destination", "destination"}, *config.Destination);
  } else if (config.configType == kConfigTypeDestination) {
    c.Fail("Config.Destination", "Destination", "required_if");
  }
  if (config.Gateway) {
    c.open_files = config.configType == kConfigTypeGateway;
    CheckFields(c, Where{"Config.Gateway", "gateway"}, *config.Gateway);
  } else if (config.configType == kConfigTypeGateway) {
    c.Fail("Config.Gateway", "Gateway", "required_if");
  }
  return c.Result();
}

}  // namespace gxr::config::internal
