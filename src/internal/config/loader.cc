/*
 * Builds the configuration record of the running program and publishes it for the whole process.
 * Load picks the build target's section and defaults, parses the command line, picks the file (the
 * --config flag, then GXR_CONFIG, then a directory search), reads it as YAML, and layers defaults,
 * file, environment and flags into one tree before decoding and validating it. Env sends
 * environment reads, output and process exit through the LoadOptions hooks when they are set. Init
 * runs Load and hands the record to SetCurrent, and Current returns the last published record
 * under a mutex.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <sstream>

#include "log/exit.h"
#include "log/std_log.h"
#include "src/internal/config/config.h"
#include "src/internal/config/fields.h"
#include "src/internal/config/flags.h"
#include "src/internal/config/tree.h"

namespace gxr::config {
namespace {

constexpr const char* kEnvPrefix = "GXR";
constexpr const char* kConfigName = "config";
constexpr const char* kExtensions[] = {"json", "toml", "yaml", "yml", "properties", "props", "prop",
                                       "hcl", "tfvars", "dotenv", "env", "ini"};

// The process's own command line (the program name first).
std::vector<std::string> ProcessArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> out;
  // Arguments in this file are separated by NUL bytes; if the file cannot be read the list is
  // empty.
  for (std::string word; std::getline(in, word, '\0');) out.push_back(word);
  return out;
}

void WriteFd(int fd, std::string_view s) {
  while (!s.empty()) {
    // write may take only part of the text, so the loop resends the rest; any error other than
    // EINTR drops what is left.
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Everything Load needs from its options, with the defaults filled in.
struct Env {
  explicit Env(const LoadOptions& o) : opts(o) {}
  const LoadOptions& opts;

  std::optional<std::string> Get(const std::string& name) const {
    std::optional<std::string> v;
    if (opts.getenv) {
      v = opts.getenv(name);
    } else if (const char* s = std::getenv(name.c_str())) {
      v = std::string(s);
    }
    // So GXR_CONFIG="" falls through to the search, and an empty override variable leaves the
    // file's value in place.
    if (v && v->empty()) return std::nullopt;  // empty counts as unset
    return v;
  }
  void Out(std::string_view s) const { opts.out ? opts.out(s) : WriteFd(STDOUT_FILENO, s); }
  void Err(std::string_view s) const { opts.err ? opts.err(s) : WriteFd(STDERR_FILENO, s); }
  // Ends the process; returns an error only when a test's hook returned.
  Error Exit(int status) const {
    if (opts.exit) {
      opts.exit(status);
    } else {
      log::ExitProcess(status);
    }
    return Error(Code::kAborted, fmt::format("exit status {}", status));
  }
};

bool IsFile(const std::string& path) {
  struct stat st {};
  // A directory named like a config file is passed over, and a failing stat counts as absent.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open " + path, errno);
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return ErrnoError("read " + path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The search: each directory in order, each name in order; the first that
// exists wins.
Result<std::string> SearchFile(const std::vector<std::string>& dirs) {
  std::string listed;
  for (const auto& dir : dirs) {
    for (const char* ext : kExtensions) {
      // Within one directory all twelve extensions are tried in list order before the bare name,
      // so with both config.yaml and config.json present, config.json wins.
      std::string path = (std::filesystem::path(dir) / fmt::format("{}.{}", kConfigName, ext)).string();
      if (IsFile(path)) return path;
    }
    std::string bare = (std::filesystem::path(dir) / kConfigName).string();
    if (IsFile(bare)) return bare;
    // Each directory is listed normalized without trailing slashes, so "/etc/gxr/" shows as
    // "/etc/gxr" in the not-found text.
    std::string clean = std::filesystem::path(dir).lexically_normal().string();
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    listed += (listed.empty() ? "" : " ") + clean;
  }
  return Error(Code::kNotFound, fmt::format("Config File \"{}\" Not Found in \"[{}]\"", kConfigName, listed));
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Result<std::shared_ptr<const Config>> Load(const LoadOptions& options) {
  Env env(options);
  auto config = std::make_shared<Config>();
  internal::Node defaults;
  defaults.kind = internal::Node::Kind::kMap;

  // 1. Build target: the defaults and the required section.
  const std::string& target = options.build_target;
  std::string section;
  if (target == "gateway") {
    config->configType = kConfigTypeGateway;
    section = "gateway";
  } else if (target == "destination") {
    config->configType = kConfigTypeDestination;
    section = "destination";
  } else {
    env.Err(log::StdLogger::Prefix(std::chrono::system_clock::now()) +
            fmt::format("Unknown build target: {}\n", target));
    // An unknown target fails before the command line is read.
    return env.Exit(1);
  }
  internal::SetDefaults(defaults, section);

  // 2-3. The command line.
  std::vector<std::string> args;
  std::string program = options.program_name;
  if (options.args) {
    args = *options.args;
  } else {
    args = ProcessArgs();
    if (!args.empty()) {
      // When the caller supplies args, the process command line is not read, and the program name
      // falls back to the target.
      if (program.empty()) program = args.front();
      args.erase(args.begin());
    }
  }
  if (program.empty()) program = target;
  auto flags = internal::ParseFlags(args);
  if (!flags.ok()) {
    const std::string& text = flags.error().ToString();
    env.Err(text + "\n" + internal::Usage(program));
    // The error text goes to both streams, with the usage on stderr only; "--help" also ends here
    // with status 2.
    env.Out(text + "\n");
    return env.Exit(2);
  }

  // 5-7. Which file.
  std::optional<std::string> named = flags->config;
  if (!named) named = env.Get(fmt::format("{}_CONFIG", kEnvPrefix));
  // Environment overrides apply only when the file was named; with a searched file, no GXR_
  // variable but GXR_CONFIG is read.
  bool auto_env = named.has_value();
  std::string path;
  if (named) {
    path = *named;
  } else {
    std::vector<std::string> dirs = options.search_dirs;
    if (dirs.empty()) {
      std::error_code ec;
      auto cwd = std::filesystem::current_path(ec);
      // With no directories given, the search covers /etc/gxr/ and then the working directory, or
      // "." if that cannot be found.
      dirs = {"/etc/gxr/", ec ? std::string(".") : cwd.string()};
    }
    auto found = SearchFile(dirs);
    if (!found.ok()) return Error::Wrap("fatal error config file", found.error());
    path = *found;
  }

  // 8. Read it as YAML.
  auto text = ReadWhole(path);
  if (!text.ok()) return Error::Wrap("fatal error config file", text.error());
  // The content is parsed as YAML whatever the file's extension.
  auto file = internal::ParseYaml(*text);
  if (!file.ok()) {
    const std::string what = fmt::format("While parsing config: {}: {}", path, file.error().ToString());
    return Error::Wrap("fatal error config file", Error(Code::kInvalidArgument, what));
  }

  // 9. Merge in precedence order (flags, environment, file, defaults) and
  // decode into the fresh record.
  internal::Node root = std::move(defaults);
  // File values replace the defaults, which hold only the target's section.
  internal::Merge(root, *file);
  // Absent top keys get leaves ("" or "false") so that LeafPaths lists them and GXR_CONFIG,
  // GXR_REBOOTSTRAP and GXR_FORCE can override them.
  for (const char* flag : {"config", "rebootstrap", "force"}) {
    if (internal::Find(root, flag) == nullptr) {
      internal::SetPath(root, flag, std::string(flag) == "config" ? "" : "false");
    }
  }
  if (auto_env) {
    for (const auto& key : internal::LeafPaths(root)) {
      // Upper keeps the dots, so "gateway.grpc_server" is looked up as GXR_GATEWAY.GRPC_SERVER;
      // only keys already in the tree can be overridden.
      if (auto v = env.Get(fmt::format("{}_{}", kEnvPrefix, Upper(key)))) {
        *internal::Find(root, key) = internal::Node::Scalar(*v);
      }
    }
  }
  // Flags are applied last, so they win over the environment, the file and the defaults.
  if (flags->config) internal::SetPath(root, "config", *flags->config);
  if (flags->rebootstrap) internal::SetPath(root, "rebootstrap", *flags->rebootstrap ? "true" : "false");
  if (flags->force) internal::SetPath(root, "force", *flags->force ? "true" : "false");

  std::vector<std::string> unknown;
  Status decoded = internal::Decode(root, *config, unknown);
  if (!decoded.ok()) return Error::Wrap("fatal error unmarshaling config file", decoded.error());
  // A misspelt key would otherwise leave its setting unset without a word.
  for (const auto& key : unknown) {
    // Unknown keys are only reported and do not fail the load.
    env.Err(log::StdLogger::Prefix(std::chrono::system_clock::now()) +
            fmt::format("Config: unknown key {} in {} ignored\n", key, path));
  }

  // 10. Validate.
  Status valid = Validate(*config);
  if (!valid.ok()) return Error::Wrap("fatal error validating config file", valid.error());
  return std::shared_ptr<const Config>(std::move(config));
}

namespace {
struct Published {
  std::mutex mu;
  // Starts as an empty Config, so Current returns a record even before Init.
  std::shared_ptr<const Config> config = std::make_shared<const Config>();  // guarded by mu
};
Published& ThePublished() {
  // Being never destroyed, it stays usable while other statics are destroyed at exit.
  static auto* p = new Published();  // never destroyed: read until the process ends
  return *p;
}
}  // namespace

Status Init(const LoadOptions& options) {
  // On a failed load the published record is left as it was.
  GXR_ASSIGN_OR_RETURN(auto config, Load(options));
  SetCurrent(std::move(config));
  return OkStatus();
}

std::shared_ptr<const Config> Current() {
  auto& p = ThePublished();
  std::lock_guard lock(p.mu);
  // The caller's copy keeps its record alive even after SetCurrent replaces it.
  return p.config;
}

void SetCurrent(std::shared_ptr<const Config> config) {
  // A null argument is replaced by an empty Config, so Current never returns null.
  if (!config) config = std::make_shared<const Config>();
  auto& p = ThePublished();
  std::lock_guard lock(p.mu);
  p.config.swap(config);
  // The old record is released outside the lock, with its last reader.
}

}  // namespace gxr::config
