#pragma once

#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>

namespace Common {

// A non-owning view of a run of characters: a pointer and a length. The caller keeps
// the characters alive for as long as the view is used. Copying is intended.
class StringView {
public:
  using Size = size_t;

  constexpr StringView() : data_(nullptr), size_(0) {}
  constexpr StringView(const char* data, Size size) : data_(data), size_(size) {}
  // REQUIRES: `text` is zero-terminated.
  StringView(const char* text) : data_(text), size_(std::strlen(text)) {}
  StringView(const std::string& text) : data_(text.data()), size_(text.size()) {}

  const char* getData() const { return data_; }
  Size getSize() const { return size_; }
  bool isEmpty() const { return size_ == 0; }
  const char& operator[](Size index) const { return data_[index]; }
  const char* begin() const { return data_; }
  const char* end() const { return data_ + size_; }

  explicit operator std::string() const { return std::string(data_, size_); }
  std::string toString() const { return std::string(data_, size_); }

  bool operator==(const StringView& other) const {
    return size_ == other.size_ && (size_ == 0 || std::memcmp(data_, other.data_, size_) == 0);
  }
  bool operator!=(const StringView& other) const { return !(*this == other); }
  bool operator<(const StringView& other) const {
    Size common = size_ < other.size_ ? size_ : other.size_;
    // An empty view may hold a null pointer, which memcmp must not see even for 0 bytes.
    int c = common == 0 ? 0 : std::memcmp(data_, other.data_, common);
    return c < 0 || (c == 0 && size_ < other.size_);
  }

private:
  const char* data_;
  Size size_;
};

inline std::ostream& operator<<(std::ostream& out, const StringView& view) {
  return out.write(view.getData(), static_cast<std::streamsize>(view.getSize()));
}

}
