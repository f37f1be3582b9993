#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "os/secret_bytes.h"

namespace {

std::size_t PageBytes() {
  static const std::size_t page = [] {
    long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : std::size_t{4096};
  }();
  return page;
}

// Whole pages of their own, left out of core dumps; locked out of swap when
// RLIMIT_MEMLOCK allows (a few pages: it does on every usual system), else
// only left out of dumps. Where the kernel refuses to leave them out (a
// system call filter), the process gives up its dumps altogether: no core
// rather than one that holds the password.
char* MapSecretPages(std::size_t bytes) {
  void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  if (::madvise(pages, bytes, MADV_DONTDUMP) != 0) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  ::mlock(pages, bytes);
  return static_cast<char*>(pages);
}

void UnmapSecretPages(char* pages, std::size_t bytes) {
  ::explicit_bzero(pages, bytes);
  ::munlock(pages, bytes);
  ::munmap(pages, bytes);
}

}  // namespace

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) *this = other.view();
  return *this;
}

SecretBytes& SecretBytes::operator=(std::string_view text) {
  // `text` may lie in our own pages.
  SecretBytes copy(text);
  clear();
  append(copy.view());
  return *this;
}

SecretBytes::~SecretBytes() {
  Release();
}

void SecretBytes::reserve(std::size_t capacity) {
  if (capacity < mapped_) return;
  const std::size_t page = PageBytes();
  const std::size_t bytes = (capacity / page + 1) * page;  // a NUL after the bytes
  char* pages = MapSecretPages(bytes);
  const std::size_t size = size_;
  if (size > 0) std::memcpy(pages, data_, size);
  Release();
  data_ = pages;
  size_ = size;
  mapped_ = bytes;
}

void SecretBytes::append(std::string_view text) {
  if (text.empty()) return;
  reserve(size_ + text.size());
  std::memcpy(data_ + size_, text.data(), text.size());
  size_ += text.size();
}

void SecretBytes::clear() {
  if (data_ != nullptr) ::explicit_bzero(data_, size_);
  size_ = 0;
}

void SecretBytes::Release() {
  if (data_ != nullptr) UnmapSecretPages(data_, mapped_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}
