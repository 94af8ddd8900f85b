/*
 * Parses YAML into a Node tree with lower-cased map keys and works on that tree by dotted paths:
 * setting a scalar, overlaying one tree on another, listing leaves and finding a node. Every path
 * operation walks maps only, splitting the path at each '.'.
 */
#include "src/internal/config/tree.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <fmt/format.h>


namespace gxr::config::internal {
namespace {

// Lower-cases byte by byte; the unsigned char cast keeps std::tolower defined for bytes above 127.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Null and undefined YAML nodes fall to default and stay kNull, which Merge treats as "keep base".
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
        // Keys that differ only in case collide here; the later one in the document wins.
        n.map[Lower(kv.first.Scalar())] = FromYaml(kv.second);
      }
      break;
    default:
      break;
  }
  return n;
}

}  // namespace

Result<Node> ParseYaml(const std::string& text) {
  YAML::Node y;
  try {
    y = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Error(Code::kInvalidArgument, e.what());
  }
  // An empty or blank text loads as null and becomes an empty map, not an error; a top-level
  // scalar or sequence is refused below.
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

// Any non-map met on the way, including a scalar at an inner key, is replaced by an empty map,
// dropping it: SetPath on {a: "x"} with "a.b" gives {a: {b: value}}. Path parts are used as given,
// not lower-cased.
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
  // A scalar or sequence in top replaces a whole map in base, and sequences are replaced whole,
  // never merged by element.
  base = top;
}

namespace {
// An empty map counts as a leaf, and the root itself is never listed; output is sorted key by key
// because std::map is ordered.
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

// Every part, the last one included, must be a key of a map; "a.b" on {a: "x"} gives nullptr.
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

}  // namespace gxr::config::internal
