#pragma once
// The settings tree that Load merges from the defaults, the file, the
// environment and the flags before decoding it into a Config. Internal to
// package config.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace gxr::config::internal {

struct Node {
  enum class Kind { kNull, kScalar, kSeq, kMap };
  Kind kind = Kind::kNull;
  std::string scalar;
  std::vector<Node> seq;
  std::map<std::string, Node> map;  // keys in lower case

  static Node Scalar(std::string s) {
    Node n;
    n.kind = Kind::kScalar;
    n.scalar = std::move(s);
    return n;
  }
};

// Parses YAML text; map keys are lower-cased. An empty document is an empty
// map. Errors carry the parser's text.
Result<Node> ParseYaml(const std::string& text);

// Sets the scalar at a dotted path, making maps on the way.
void SetPath(Node& root, std::string_view dotted, std::string value);
// Overlays `top` on `base`: maps merge key by key, anything else in `top`
// replaces what `base` has (a null in `top` keeps `base`).
void Merge(Node& base, const Node& top);
// Dotted paths of every node that is not a non-empty map.
std::vector<std::string> LeafPaths(const Node& root);
// The node at a dotted path, or nullptr.
Node* Find(Node& root, std::string_view dotted);

}  // namespace gxr::config::internal
