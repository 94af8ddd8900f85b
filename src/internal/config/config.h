#pragma once
// The programs' configuration record and its loading.
//
// Both programs start from one YAML file. Load turns the command line, the
// environment and that file into a fresh Config for the running program
// (its build target picks the defaults and the required section), and
// Validate checks it with per-field rules. Init loads, validates and then
// publishes the record as the process-wide one; Current() hands it out.
//
// Reloads (SIGHUP) call Init again: the new record is built from scratch and
// swapped in whole only when it is valid, so a reader holding Current()
// always sees one complete, immutable configuration, and entries removed
// from the file (an ssl_opts entry, a stream instance) are gone afterwards.
//
// Where the file is:
//   - the flag --config, else the environment variable GXR_CONFIG (empty
//     counts as unset): that file, read as YAML whatever its extension. With
//     a named file every known key (from the file, the defaults or the
//     flags) can be overridden by "GXR_" + the key's dotted path in upper
//     case, dots kept, e.g. GXR_GATEWAY.GRPC_SERVER.PORT;
//   - else the first of config.json, config.toml, config.yaml, config.yml,
//     config.properties, config.props, config.prop, config.hcl,
//     config.tfvars, config.dotenv, config.env, config.ini, config in
//     "/etc/gxr/" and then in the working directory (read as YAML).
// Keys match without regard to case. Scalars convert weakly: a number into
// a text field ("3301"), digits into numbers, "true"/"1"/"false"/"0" into
// booleans, a text given for a list is split at commas. A key that no
// setting has is ignored with a standard-log line naming its dotted path
// and the file ("Config: unknown key gateway.http_sever in <file> ignored").
//
// Flags (long only): --config <file>, --rebootstrap, --force. A bad command
// line writes the usage and the error on standard error, the error on
// standard output, and ends the process with status 2.
//
// Every field's key, default, decoding and rule are one row of its record's
// table (fields.h); the members below carry the values.
//
// Thread-safety: Load, Init and Validate run on the main thread (they may
// end the process); Current(), Match, Find are thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace gxr::config {

// A host and port; both are text, also when the file writes a number.
struct Endpoint {
  std::string Port;  // required
  std::string Host;  // required
};

// One entry of `stream_instances`. Its fields are not validated.
struct Korvel {
  std::string User;
  std::string Password;
  std::string Uri;
};

struct SkeinRouters {
  std::optional<std::vector<std::string>> Hosts;  // required (present, possibly empty)
  std::string User;                               // required
  std::string Pass;                               // key `password`, required
};

// TLS options for the database instances whose address matches UriRegexp.
struct SslOpts {
  std::string UriRegexp;  // empty or a valid RE2 expression
  std::string KeyFile;
  std::string CertFile;
  std::string CaFile;
  std::string Ciphers;

  // True when UriRegexp is empty or matches anywhere in `uri`.
  bool Match(std::string_view uri) const;
};

using SslOptsSlice = std::vector<SslOpts>;

// The entry that applies to `uri`: the last one in file order that matches;
// nullopt when none does.
std::optional<SslOpts> Find(const SslOptsSlice& opts, std::string_view uri);

// Section `gateway`.
struct Gateway {
  std::optional<Endpoint> GrpcServer;  // required
  std::optional<Endpoint> HTTPServer;  // required when MetricsEnabled
  bool MetricsEnabled = false;
  std::string LogType;
  std::string LogLevel;
  std::string LogPath;
  int64_t MaxCPU = 0;
  std::string ReplicaType;
  std::string ReplicaUUID;
  std::optional<std::vector<Korvel>> StreamInstances;  // required (present, possibly empty)
  uint64_t StartRetryDelay = 0;  // milliseconds
  uint64_t MaxRetryDelay = 0;    // milliseconds
  uint64_t RetryAttempts = 0;
  uint64_t ReportInterval = 0;   // seconds
  SslOptsSlice SslOpts;
};

// Section `destination`.
struct Destination {
  bool MetricsEnabled = false;
  std::optional<Endpoint> HTTPServer;  // required when MetricsEnabled
  std::optional<Endpoint> Gateway;     // required
  int64_t BufferSize = 0;
  // Events per evaluation at most, per destination replicaset (values
  // below 1 count as 1).
  int64_t CommitGroupSize = 0;
  uint64_t StartRetryDelay = 0;  // milliseconds
  uint64_t MaxRetryDelay = 0;    // milliseconds
  uint64_t RetryAttempts = 0;
  std::optional<config::SkeinRouters> SkeinRouters;
  std::string LogType;
  std::string LogLevel;
  std::string LogPath;
  uint64_t ReportInterval = 0;  // seconds
  int64_t MaxCPU = 0;
  SslOptsSlice SslOpts;
};

struct Config {
  std::optional<config::Destination> Destination;  // required in the destination
  std::optional<config::Gateway> Gateway;          // required in the gateway
  int configType = 0;                              // 1 destination, 2 gateway
  // Top-level keys that come with the flags of the same names.
  bool rebootstrap = false;
  bool force = false;
};

inline constexpr int kConfigTypeDestination = 1;
inline constexpr int kConfigTypeGateway = 2;

// How Load finds its inputs. Only build_target is needed in the programs;
// the rest is for tests.
struct LoadOptions {
  // "gateway" or "destination"; anything else ends the process with the
  // standard-log line "Unknown build target: %s" (status 1).
  std::string build_target;
  // Command-line arguments after the program name; nullopt reads the
  // process's own (/proc/self/cmdline).
  std::optional<std::vector<std::string>> args;
  // Name shown in the usage; empty = the process's name.
  std::string program_name;
  // Directories searched when no file is named; empty = "/etc/gxr/" then
  // the working directory.
  std::vector<std::string> search_dirs;
  // Environment lookup; null = the process environment.
  std::function<std::optional<std::string>(const std::string& name)> getenv;
  // Process exit (statuses 1 and 2); null = log::ExitProcess. When a test's
  // hook returns, Load returns an error "exit status N" instead.
  std::function<void(int status)> exit;
  // Where the usage/error texts go; null = standard output / error.
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

// Builds a fresh record from the command line, environment and file, and
// validates it. Errors: "fatal error config file: ..." (a YAML error reads
// "While parsing config: <file>: <parser's text>"), "fatal error
// unmarshaling config file: ...", "fatal error validating config file: ...".
Result<std::shared_ptr<const Config>> Load(const LoadOptions& options);

// Load, then publish the record as Current() (only when it loaded and
// validated). Runs on the main thread.
Status Init(const LoadOptions& options);

// The process-wide record: never null (an empty record before the first
// successful Init). Thread-safe; the record is immutable.
std::shared_ptr<const Config> Current();

// Publishes `config` as Current() (tests, and Init).
void SetCurrent(std::shared_ptr<const Config> config);

// Checks `config` with the field rules. The error lists each failing field
// on its own line, in record order: a missing value as "Key:
// 'Config.Gateway.GrpcServer' Error:Field validation for 'GrpcServer' failed
// on the 'required' tag", a value the programs cannot use as its dotted key
// and the reason ("gateway.grpc_server.port: \"99999\" is not a port number
// from 0 to 65535"). Beyond presence:
//   - every address (gateway.grpc_server, gateway.http_server,
//     destination.http_server, destination.gateway): a port of decimal
//     digits from 0 to 65535 (1 to 65535 for destination.gateway, which is
//     dialled; 0 lets a listener's kernel pick), and an IPv6 host in
//     brackets ("[::]");
//   - the key, certificate and CA files of the running program's own
//     ssl_opts: they open for reading, and are neither directories nor
//     empty (the other program's section may name files of another machine).
Status Validate(const Config& config);

}  // namespace gxr::config
