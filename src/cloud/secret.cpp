/*
 * Keeps a secret in a heap buffer of exactly its length and zeros that buffer with explicit_bzero
 * before it is freed. A copy builds a new buffer; a move hands the buffer over and sets the
 * source's size to 0.
 */
#include "cloud/secret.hpp"

#include <string.h>
#include <cstring>

namespace tovana::cloud {

void wipe(void* data, std::size_t size) {
  // explicit_bzero is used because a plain memset on memory about to be freed may be dropped.
  if (data != nullptr && size > 0) explicit_bzero(data, size);
}

void wipe(std::string& text) {
  // The whole capacity: a shorter value may have been written over a longer one.
  wipe(text.data(), text.capacity());
  text.clear();
}

SecretString::SecretString(std::string_view text) : size_(text.size()) {
  if (size_ > 0) {
    data_ = std::make_unique<char[]>(size_);
    std::memcpy(data_.get(), text.data(), size_);
  }
}

SecretString::SecretString(const SecretString& other) : SecretString(other.view()) {}

SecretString::SecretString(SecretString&& other) noexcept
    : data_(std::move(other.data_)), size_(other.size_) {
  other.size_ = 0;
}

SecretString& SecretString::operator=(const SecretString& other) {
  // Copies into a temporary, then move-assigns, so the old value is wiped before the new one is
  // kept.
  if (this != &other) *this = SecretString(other);
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    // The current buffer is wiped before the other's is taken over, so the old secret never
    // lingers.
    clear();
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

SecretString::~SecretString() {
  clear();
}

void SecretString::clear() {
  wipe(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

}  // namespace tovana::cloud
