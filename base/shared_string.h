#pragma once
// SharedString: an immutable text whose copies share one buffer, for values
// that are stamped on every item of a stream (a replica's or replicaset's
// UUID on each record and event): copying one costs a reference count, not
// an allocation.
//
// It reads as a const std::string (implicit conversion, str()) and compares
// with any text. Thread-safety: as std::shared_ptr — copies may be made and
// dropped on any threads at once; the text never changes.

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace gxr {

class SharedString {
 public:
  SharedString() = default;
  SharedString(std::string text)
      : text_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}
  SharedString(const char* text) : SharedString(std::string(text)) {}

  const std::string& str() const { return text_ ? *text_ : Empty(); }
  operator const std::string&() const { return str(); }
  operator std::string_view() const { return str(); }
  bool empty() const { return !text_; }
  std::size_t size() const { return str().size(); }

  friend bool operator==(const SharedString& a, const SharedString& b) { return a.str() == b.str(); }
  friend bool operator==(const SharedString& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SharedString& a, const char* b) { return a.str() == b; }
  friend std::ostream& operator<<(std::ostream& os, const SharedString& s) { return os << s.str(); }

 private:
  static const std::string& Empty() {
    static const std::string empty;
    return empty;
  }

  std::shared_ptr<const std::string> text_;  // null for the empty text
};

}  // namespace gxr
