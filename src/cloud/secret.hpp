#pragma once
// A string that holds a secret (the sign-in token, a ticket). Its bytes are overwritten with
// zeros whenever the value is replaced, cleared or dropped, also in the source of a move. It has
// no stream or format output on purpose: a secret is never logged.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tovana::cloud {

// Overwrites `size` bytes with zeros in a way the compiler may not drop.
void wipe(void* data, std::size_t size);
// Overwrites a std::string's whole buffer, then empties it.
void wipe(std::string& text);

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text);
  SecretString(const SecretString& other);
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString();

  std::string_view view() const { return {data_.get(), size_}; }
  bool empty() const { return size_ == 0; }
  void clear();

  bool operator==(const SecretString& other) const { return view() == other.view(); }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

}  // namespace tovana::cloud
