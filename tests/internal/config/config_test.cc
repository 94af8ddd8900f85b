/*
 * Tests Load, which finds a config file, applies command-line flags and environment variables,
 * fills defaults and validates, and Init with Current, which publish a loaded record to readers.
 * ConfigTest gives each test a fresh temporary root with etc and cwd search directories. Opts
 * sends every outside effect, environment lookup, exit, stdout and stderr, to fixture members, so
 * tests can check them without the process ending. Error messages are compared as whole strings,
 * so their wording is under test. When GXR_FLAGS_PROBE is defined, flag handling is also run in a
 * separate executable.
 */
#include "src/internal/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <cstring>
#include <thread>

#include "tests/tls/tls_fixtures.h"

namespace gxr::config {
namespace {

namespace fs = std::filesystem;

// The grpc port 8090 here is what tests expect when nothing overrides it.
constexpr const char* kGatewayYaml = R"(
gateway:
  grpc_server: {host: 0.0.0.0, port: 8090}
  stream_instances:
    - {uri: "localhost:3301", user: u, password: p}
)";

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so it is given the string's writable buffer.
    std::string tmpl = (fs::temp_directory_path() / "gxr_cfg_XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    fs::create_directories(root_ / "etc");
    fs::create_directories(root_ / "cwd");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Creates or overwrites a file under root_ and returns its full path, ready to pass to --config.
  fs::path Write(const fs::path& rel, const std::string& text) {
    fs::path p = root_ / rel;
    std::ofstream(p) << text;
    return p;
  }

  // search_dirs puts etc before cwd, the order the WhichFileIsRead cases rely on.
  LoadOptions Opts(std::vector<std::string> args = {}, std::string target = "gateway") {
    LoadOptions o;
    o.build_target = std::move(target);
    o.args = std::move(args);
    o.program_name = "gateway";
    o.search_dirs = {(root_ / "etc").string(), (root_ / "cwd").string()};
    // Only env_ is consulted, never the real environment, so tests set variables by writing env_.
    o.getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    // exit only records the status and returns, so Load goes on and the caller sees an error
    // result instead of the process ending.
    o.exit = [this](int status) { exit_status_ = status; };
    o.out = [this](std::string_view s) { out_ += s; };
    o.err = [this](std::string_view s) { err_ += s; };
    return o;
  }

  fs::path root_;
  std::map<std::string, std::string> env_;
  // -1 means exit was not called.
  int exit_status_ = -1;
  std::string out_, err_;
};

TEST_F(ConfigTest, WhichFileIsRead) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // relative path, grpc port
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want_port;
  };
  // Every file has its own port, so the port in the result tells which file was read.
  auto yaml = [](const std::string& port) {
    return "gateway:\n  grpc_server: {host: h, port: \"" + port + "\"}\n  stream_instances: []\n";
  };
  // The rows show the order of choice: --config beats GXR_CONFIG, either beats the search, an
  // empty GXR_CONFIG counts as unset, etc is searched before cwd, a bare config is found and read
  // as YAML, .json is tried before .yml, and a named file is read as YAML whatever its extension.
  const Case cases[] = {
      {"etc before working directory", {{"etc/config.yaml", "1"}, {"cwd/config.yaml", "2"}}, {}, {}, "1"},
      {"bare name read as yaml", {{"cwd/config", "3"}}, {}, {}, "3"},
      {"extension order", {{"cwd/config.yml", "4"}, {"cwd/config.json", "5"}}, {}, {}, "5"},
      {"named .json read as yaml", {{"named.json", "6"}, {"etc/config.yaml", "1"}}, {"--config", "NAMED"}, {}, "6"},
      {"env names the file", {{"named.yaml", "7"}}, {}, {{"GXR_CONFIG", "NAMED"}}, "7"},
      {"flag over env", {{"named.yaml", "8"}, {"other.yaml", "9"}}, {"--config=NAMED"},
       {{"GXR_CONFIG", "OTHER"}}, "8"},
      {"empty env counts as unset", {{"cwd/config.yaml", "10"}}, {}, {{"GXR_CONFIG", ""}}, "10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tree is rebuilt per case so files of earlier cases cannot be found.
    fs::remove_all(root_);
    fs::create_directories(root_ / "etc");
    fs::create_directories(root_ / "cwd");
    for (const auto& [rel, port] : c.files) Write(rel, yaml(port));
    // Replaces the first NAMED with the full path of the case's first file and the first OTHER
    // with its second, so flags and env can point into the fresh root.
    auto subst = [&](std::string s) {
      if (s.find("NAMED") != std::string::npos) s.replace(s.find("NAMED"), 5, (root_ / c.files[0].first).string());
      if (s.find("OTHER") != std::string::npos) s.replace(s.find("OTHER"), 5, (root_ / c.files[1].first).string());
      return s;
    };
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(subst(a));
    env_.clear();
    for (const auto& [k, v] : c.env) env_[k] = subst(v);
    auto r = Load(Opts(args));
    ASSERT_TRUE(r.ok()) << r.error().ToString();
    // Port is held as a string, so a quoted number compares as text.
    EXPECT_EQ((*r)->Gateway->GrpcServer->Port, c.want_port);
  }
}

TEST_F(ConfigTest, NoFileFound) {
  auto r = Load(Opts());
  ASSERT_FALSE(r.ok());
  // The search directories are listed in order inside brackets, separated by a single space.
  EXPECT_EQ(r.error().ToString(), "fatal error config file: Config File \"config\" Not Found in \"[" +
                                      (root_ / "etc").string() + " " + (root_ / "cwd").string() + "]\"");
  // A file that exists but fails to parse gives a different error, checked by its prefix only.
  Write("cwd/config.yaml", "gateway: [unclosed\n");
  r = Load(Opts());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().ToString().rfind("fatal error config file: While parsing config: ", 0), 0u)
      << r.error().ToString();
}

TEST_F(ConfigTest, DefaultsWeakConversionAndCaseInsensitiveKeys) {
  // Keys match whatever their case, quoted numbers and hex are converted, a quoted 1 becomes true,
  // and absent gateway fields take the defaults checked below.
  Write("cwd/config.yaml", R"(
GATEWAY:
  Grpc_Server: {host: 0.0.0.0, port: 3301}
  stream_instances: []
  metrics_enabled: "1"
  http_server: {host: h, port: 2}
  max_cpu: "4"
  retry_attempts: 0x10
  ssl_opts:
    - {uri_regexp: "a.*", ciphers: HIGH}
destination:
  skein_routers: {hosts: "r1:3301,r2:3301", user: u, password: p}
  gateway: {host: g, port: 1}
)");
  auto r = Load(Opts());
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  const Config& c = **r;
  EXPECT_EQ(c.configType, kConfigTypeGateway);
  const Gateway& g = *c.Gateway;
  EXPECT_EQ(g.GrpcServer->Port, "3301");
  EXPECT_TRUE(g.MetricsEnabled);
  EXPECT_EQ(g.MaxCPU, 4);
  // 0x10 is read as hexadecimal, giving 16.
  EXPECT_EQ(g.RetryAttempts, 16u);
  EXPECT_EQ(g.LogType, "plain");
  EXPECT_EQ(g.LogLevel, "info");
  EXPECT_EQ(g.ReplicaType, "anonymous");
  EXPECT_EQ(g.StartRetryDelay, 300u);
  EXPECT_EQ(g.MaxRetryDelay, 3000u);
  EXPECT_EQ(g.ReportInterval, 60u);
  ASSERT_EQ(g.SslOpts.size(), 1u);
  EXPECT_EQ(g.SslOpts[0].Ciphers, "HIGH");
  // The other section gets no defaults.
  ASSERT_TRUE(c.Destination.has_value());
  // Destination exists because the file has it, but the build target is gateway, so it keeps zero
  // values rather than the defaults seen in DestinationDefaults.
  EXPECT_EQ(c.Destination->BufferSize, 0);
  // The comma-separated hosts string is split into a list.
  EXPECT_EQ(c.Destination->SkeinRouters->Hosts, (std::vector<std::string>{"r1:3301", "r2:3301"}));
  EXPECT_EQ(g.HTTPServer->Port, "2");
}

TEST_F(ConfigTest, DestinationDefaults) {
  Write("cwd/config.yaml", "destination:\n  gateway: {host: g, port: 1}\n");
  auto r = Load(Opts({}, "destination"));
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  const Destination& d = *(*r)->Destination;
  EXPECT_EQ((*r)->configType, kConfigTypeDestination);
  EXPECT_EQ(d.BufferSize, 1024);
  EXPECT_EQ(d.CommitGroupSize, 512);
  EXPECT_EQ(d.RetryAttempts, 5u);
  EXPECT_EQ(d.LogType, "plain");
  EXPECT_FALSE((*r)->Gateway.has_value());
}

// buffer_size sizes queues: absent it is the default, and a value below 1
// gives the smallest queue rather than a large one or none.
TEST_F(ConfigTest, BufferSize) {
  const struct {
    const char* line;
    int64_t want;
  } cases[] = {{"", 1024}, {"  buffer_size: 7\n", 7}, {"  buffer_size: 0\n", 1}, {"  buffer_size: -5\n", 1}};
  // The empty line gives a file with no buffer_size key; 0 and -5 both come out as 1.
  for (const auto& c : cases) {
    Write("cwd/config.yaml", std::string("destination:\n  gateway: {host: g, port: 1}\n") + c.line);
    auto r = Load(Opts({}, "destination"));
    ASSERT_TRUE(r.ok()) << c.line << r.error().ToString();
    EXPECT_EQ((*r)->Destination->BufferSize, c.want) << c.line;
  }
}

TEST_F(ConfigTest, EnvironmentOverridesOnlyWithNamedFile) {
  auto file = Write("named.yaml", kGatewayYaml);
  env_["GXR_GATEWAY.GRPC_SERVER.PORT"] = "9999";
  env_["GXR_GATEWAY.LOG_LEVEL"] = "debug";        // known from the defaults
  env_["GXR_GATEWAY.HTTP_SERVER.PORT"] = "1";     // unknown key: not looked up
  env_["GXR_REBOOTSTRAP"] = "true";               // known from the flags
  env_["GXR_GATEWAY.RETRY_ATTEMPTS"] = "";        // empty counts as unset
  // Environment overrides apply because the file is named by --config; variable names are GXR_
  // plus the dotted key path in upper case.
  auto r = Load(Opts({"--config", file.string()}));
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  EXPECT_EQ((*r)->Gateway->GrpcServer->Port, "9999");
  EXPECT_EQ((*r)->Gateway->LogLevel, "debug");
  EXPECT_FALSE((*r)->Gateway->HTTPServer.has_value());
  EXPECT_TRUE((*r)->rebootstrap);
  EXPECT_EQ((*r)->Gateway->RetryAttempts, 5u);

  // A flag given on the command line beats the environment.
  r = Load(Opts({"--config", file.string(), "--rebootstrap=false"}));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE((*r)->rebootstrap);

  // Without a named file the environment is not consulted.
  fs::rename(file, root_ / "cwd" / "config.yaml");
  r = Load(Opts());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->Gateway->GrpcServer->Port, "8090");
  EXPECT_FALSE((*r)->rebootstrap);
}

TEST_F(ConfigTest, TopLevelFlagsFromFileAndCommandLine) {
  // force comes from the file and rebootstrap from the flag; the extra positional argument causes
  // no error.
  Write("cwd/config.yaml", std::string(kGatewayYaml) + "force: true\n");
  auto r = Load(Opts({"--rebootstrap", "positional"}));
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  EXPECT_TRUE((*r)->rebootstrap);
  EXPECT_TRUE((*r)->force);
}

TEST_F(ConfigTest, DecodeErrors) {
  Write("cwd/config.yaml", R"(
gateway:
  grpc_server: "not a map"
  retry_attempts: abc
  stream_instances: []
)");
  auto r = Load(Opts());
  ASSERT_FALSE(r.ok());
  // Both decode errors are gathered into one message, with their count and one line per key path.
  EXPECT_EQ(r.error().ToString(),
            "fatal error unmarshaling config file: 2 error(s) decoding:\n\n"
            "* 'gateway.grpc_server' expected a map, got 'string'\n"
            "* cannot parse 'gateway.retry_attempts' as uint: strconv.ParseUint: parsing \"abc\": invalid syntax");
}

// Values the programs cannot use are refused with their key named; keys
// no setting has are named in a warning and the load goes on.
TEST_F(ConfigTest, RefusalsAndWarningsNameTheKey) {
  struct Case {
    std::string name;
    std::string target;
    std::string yaml;
    // The expected error is compared after subst, so it may mention DIR and FILE too.
    std::string error;                  // empty: loads
    std::vector<std::string> warnings;  // standard-log lines without their time
  };
  const std::string streams = "  stream_instances: []\n";
  // Listener ports may be 0 but the dialled destination.gateway port must be 1 to 65535; an IPv6
  // host needs brackets; TLS files are opened only for the section of the build target; unknown
  // keys give warnings, expected in alphabetical order of key, and the load goes on.
  const Case cases[] = {
      {"ports out of range or not numbers", "gateway",
       "gateway:\n  grpc_server: {host: 0.0.0.0, port: 99999}\n  http_server: {host: 127.0.0.1, port: abc}\n" +
           streams,
       "fatal error validating config file: "
       "gateway.grpc_server.port: \"99999\" is not a port number from 0 to 65535\n"
       "gateway.http_server.port: \"abc\" is not a port number from 0 to 65535",
       {}},
      {"IPv6 host without brackets", "gateway",
       "gateway:\n  grpc_server: {host: \"::\", port: 0}\n" + streams,
       "fatal error validating config file: "
       "gateway.grpc_server.host: \"::\" has colons but no brackets: write an IPv6 address as \"[::]\"",
       {}},
      {"bracketed IPv6 hosts and port 0 for listeners", "gateway",
       "gateway:\n  grpc_server: {host: \"[::]\", port: 0}\n  http_server: {host: \"[::1]\", port: 65535}\n" +
           streams,
       "", {}},
      {"every address of the destination; a dialled port is not 0", "destination",
       "destination:\n  http_server: {host: \"::1\", port: 65536}\n  gateway: {host: g, port: 0}\n",
       "fatal error validating config file: "
       "destination.http_server.port: \"65536\" is not a port number from 0 to 65535\n"
       "destination.http_server.host: \"::1\" has colons but no brackets: write an IPv6 address as \"[::1]\"\n"
       "destination.gateway.port: \"0\" is not a port number from 1 to 65535",
       {}},
      {"TLS files of the own section", "gateway",
       "gateway:\n  grpc_server: {host: h, port: 1}\n" + streams +
           "  ssl_opts:\n    - {ca_file: DIR/ca.pem}\n"
           "    - {key_file: DIR/empty.pem, cert_file: DIR/certs, ca_file: DIR/no-ca.pem}\n",
       "fatal error validating config file: "
       "gateway.ssl_opts[1].key_file: DIR/empty.pem is empty\n"
       "gateway.ssl_opts[1].cert_file: DIR/certs is a directory\n"
       "gateway.ssl_opts[1].ca_file: open DIR/no-ca.pem: No such file or directory",
       {}},
      {"the other program's TLS files are not opened", "gateway",
       "gateway:\n  grpc_server: {host: h, port: 1}\n" + streams +
           "destination:\n  gateway: {host: g, port: 1}\n  ssl_opts: [{ca_file: DIR/no-ca.pem}]\n",
       "", {}},
      {"YAML syntax error", "gateway", "gateway:\n  grpc_server: [unclosed\n",
       "fatal error config file: While parsing config: FILE: yaml-cpp: error at line 3, column 1: end of sequence "
       "flow not found",
       {}},
      {"unknown keys", "gateway",
       "gatway: 1\nrebootstrap: true\nforce: false\n"
       "gateway:\n  grpc_server: {host: h, port: 1}\n  http_sever: {host: h, port: 2}\n"
       "  stream_instances: [{uri: u, urii: v}]\n"
       "destination:\n  gateway: {host: g, port: 1}\n  bufer_size: 3\n",
       "",
       {"Config: unknown key destination.bufer_size in FILE ignored",
        "Config: unknown key gateway.http_sever in FILE ignored",
        "Config: unknown key gateway.stream_instances[0].urii in FILE ignored",
        "Config: unknown key gatway in FILE ignored"}},
  };
  const fs::path file = root_ / "named.yaml";
  auto subst = [&](std::string s) {
    // Every occurrence is replaced, unlike the subst in WhichFileIsRead, since DIR appears several
    // times in one string.
    for (auto [from, to] : {std::pair{"DIR", root_.string()}, std::pair{"FILE", file.string()}}) {
      for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, std::strlen(from), to);
    }
    return s;
  };
  // Static, so the PKI is built once; its CA certificate gives ca.pem real content to set against
  // the empty file and the directory.
  static const tls::testing::TestPki pki;
  Write("ca.pem", pki.ca.cert_pem);
  Write("empty.pem", "");
  fs::create_directories(root_ / "certs");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case rewrites the same file and clears err_, so one case's warnings are not counted in
    // the next.
    Write(file.filename(), subst(c.yaml));
    err_.clear();
    auto r = Load(Opts({"--config", file.string()}, c.target));
    EXPECT_EQ(r.ok() ? "" : r.error().ToString(), subst(c.error));
    std::vector<std::string> warnings;
    std::istringstream lines(err_);
    // sizeof of the sample minus its terminating null is the length of the timestamp and space
    // that start each warning line; a shorter line becomes empty rather than throwing.
    constexpr size_t kTimeSize = sizeof "2006/01/02 15:04:05 " - 1;
    for (std::string line; std::getline(lines, line);) {
      warnings.push_back(line.substr(std::min(kTimeSize, line.size())));
    }
    std::vector<std::string> want;
    for (const auto& w : c.warnings) want.push_back(subst(w));
    EXPECT_EQ(warnings, want);
  }
}

// Each flag error leads to exit(2), the message alone on out_, and the message followed by usage
// text on err_; --help is treated the same way.
TEST_F(ConfigTest, CommandLineErrorsExitWith2) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"--config"}, "flag needs an argument: --config"},
      {{"--force=maybe"},
       "invalid argument \"maybe\" for \"--force\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {{"--help"}, "pflag: help requested"},
  };
  for (const auto& c : cases) {
    out_.clear();
    err_.clear();
    // Reset so a status from the previous case cannot pass the check.
    exit_status_ = -1;
    auto r = Load(Opts(c.args));
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(exit_status_, 2);
    EXPECT_EQ(out_, c.error + "\n");
    EXPECT_EQ(err_.rfind(c.error + "\nUsage of gateway:\n", 0), 0u) << err_;
    EXPECT_NE(err_.find("--config string   Config file name"), std::string::npos);
  }
}

// An unknown build target gives status 1 and its name on err_.
TEST_F(ConfigTest, UnknownBuildTargetExitsWith1) {
  auto r = Load(Opts({}, "router"));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(exit_status_, 1);
  EXPECT_NE(err_.find("Unknown build target: router\n"), std::string::npos);
}

// Init loads and publishes a record, and Current returns a handle to the one published; first
// keeps the old record alive across the reload.
TEST_F(ConfigTest, ReloadReplacesTheWholeRecord) {
  Write("cwd/config.yaml", std::string(kGatewayYaml) + R"(
  ssl_opts:
    - {uri_regexp: "a"}
    - {uri_regexp: "b"}
)");
  ASSERT_TRUE(Init(Opts()).ok());
  auto first = Current();
  EXPECT_EQ(first->Gateway->SslOpts.size(), 2u);

  // Entries removed from the file are gone after the reload.
  Write("cwd/config.yaml", "gateway:\n  grpc_server: {host: h, port: 1}\n  stream_instances: []\n");
  ASSERT_TRUE(Init(Opts()).ok());
  EXPECT_TRUE(Current()->Gateway->SslOpts.empty());
  EXPECT_TRUE(Current()->Gateway->StreamInstances->empty());
  EXPECT_EQ(first->Gateway->SslOpts.size(), 2u) << "a held record never changes";

  // An invalid file leaves the published record as it was.
  Write("cwd/config.yaml", "gateway:\n  stream_instances: []\n");
  auto before = Current();
  EXPECT_FALSE(Init(Opts()).ok());
  EXPECT_EQ(Current(), before);
}

TEST_F(ConfigTest, ReloadWhileReading) {
  // Each file version has the same number in every field the readers check.
  auto version = [](int v) {
    std::string n = std::to_string(v);
    return "gateway:\n  grpc_server: {host: h" + n + ", port: " + n + "}\n  retry_attempts: " + n +
           "\n  stream_instances: []\n";
  };
  Write("cwd/config.yaml", version(1));
  ASSERT_TRUE(Init(Opts()).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    // Each record read must be whole: port, host suffix and retry_attempts share one number, so a
    // record mixing two versions is counted as torn.
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto c = Current();
        const Gateway& g = *c->Gateway;
        if (g.GrpcServer->Port != std::to_string(g.RetryAttempts) || g.GrpcServer->Host != "h" + g.GrpcServer->Port) {
          ++torn;
        }
      }
    });
  }
  // Versions 2 to 39 are published while the readers run, so 39 is the last and the value checked
  // at the end.
  for (int v = 2; v < 40; ++v) {
    Write("cwd/config.yaml", version(v));
    ASSERT_TRUE(Init(Opts()).ok());
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(Current()->Gateway->RetryAttempts, 39u);
}

TEST(CurrentTest, NeverNull) {
  // Even after a null is set, Current must return a record, one with no Gateway section.
  SetCurrent(nullptr);
  ASSERT_NE(Current(), nullptr);
  EXPECT_FALSE(Current()->Gateway.has_value());
}

#ifdef GXR_FLAGS_PROBE
// Runs the probe program with `args` and `env` (added to a clean
// environment); returns {status, stdout, stderr}.
struct ProbeResult {
  int status;
  std::string out, err;
};

// The child reopens stdout and stderr onto files named by this process's pid and runs the probe
// with only the given environment; 99 marks a failed reopen and 98 a failed execve, and a child
// ended by a signal gives status -1.
ProbeResult RunProbe(std::vector<std::string> args, std::vector<std::string> env) {
  fs::path out_file = fs::temp_directory_path() / ("gxr_probe_out_" + std::to_string(::getpid()));
  fs::path err_file = fs::temp_directory_path() / ("gxr_probe_err_" + std::to_string(::getpid()));
  pid_t pid = ::fork();
  if (pid == 0) {
    FILE* o = std::freopen(out_file.c_str(), "w", stdout);
    FILE* e = std::freopen(err_file.c_str(), "w", stderr);
    if (o == nullptr || e == nullptr) ::_exit(99);
    // argv starts with the probe's own path; data() gives the char* that execve needs, which works
    // because args is a local copy.
    std::vector<char*> argv{const_cast<char*>(GXR_FLAGS_PROBE)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    ::execve(GXR_FLAGS_PROBE, argv.data(), envp.data());
    ::_exit(98);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  ProbeResult r{WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, "", ""};
  std::ifstream oi(out_file), ei(err_file);
  r.out.assign(std::istreambuf_iterator<char>(oi), {});
  r.err.assign(std::istreambuf_iterator<char>(ei), {});
  fs::remove(out_file);
  fs::remove(err_file);
  return r;
}

TEST_F(ConfigTest, FlagsInARealProcess) {
  auto file = Write("named.yml", kGatewayYaml);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string out_prefix;
    std::string err_part;
  };
  // The last row has no flags: GXR_CONFIG names the file, which is what lets
  // GXR_GATEWAY.GRPC_SERVER.PORT take effect.
  const Case cases[] = {
      {{"--unknown"}, {}, 2, "unknown flag: --unknown\n", "Usage of "},
      {{"--config", file.string(), "--rebootstrap"}, {}, 0, "ok 8090 rebootstrap=1", ""},
      {{}, {"GXR_CONFIG=" + file.string(), "GXR_GATEWAY.GRPC_SERVER.PORT=7"}, 0, "ok 7 rebootstrap=0", ""},
  };
  for (const auto& c : cases) {
    auto r = RunProbe(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.out.rfind(c.out_prefix, 0), 0u) << r.out;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
  }
}
#endif

}  // namespace
}  // namespace gxr::config
