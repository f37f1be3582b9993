// Bytes that must stay inside the process, such as the caster password and
// every text composed from it: held in pages of their own that a core dump
// leaves out and that are kept out of swap where the process's limit allows,
// and wiped before the pages are given back. The rest of the process stays in
// a core dump, so a dump remains useful for debugging.
#ifndef BRINDLEWAGONER_OS_SECRET_BYTES_H_
#define BRINDLEWAGONER_OS_SECRET_BYTES_H_

#include <cstddef>
#include <string_view>

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string_view text) { append(text); }
  SecretBytes(const SecretBytes& other) : SecretBytes(other.view()) {}
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(std::string_view text);
  ~SecretBytes();

  // Room for `capacity` bytes in all: appending up to it never moves them.
  void reserve(std::size_t capacity);
  void append(std::string_view text);
  // Wipes the bytes; the pages are kept for the next ones.
  void clear();

  const char* data() const { return data_ != nullptr ? data_ : ""; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return std::string_view(data(), size_); }
  operator std::string_view() const { return view(); }

 private:
  void Release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // bytes of the pages at data_
};

inline bool operator==(const SecretBytes& a, const SecretBytes& b) {
  return a.view() == b.view();
}
inline bool operator!=(const SecretBytes& a, const SecretBytes& b) {
  return !(a == b);
}
inline bool operator==(const SecretBytes& a, std::string_view b) {
  return a.view() == b;
}
inline bool operator==(std::string_view a, const SecretBytes& b) {
  return a == b.view();
}
inline bool operator!=(const SecretBytes& a, std::string_view b) {
  return !(a == b);
}
inline bool operator!=(std::string_view a, const SecretBytes& b) {
  return !(a == b);
}

#endif  // BRINDLEWAGONER_OS_SECRET_BYTES_H_
