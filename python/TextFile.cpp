/*
 * Collects text in a 1 MiB buffer and passes it to an unbuffered stdio file whenever room runs
 * out. The append methods reserve room first, write at the fill mark used_ and advance it. Callers
 * finish with close(), which writes the remainder and reports errors; the destructor drops
 * whatever is still buffered.
 */
#include "python/TextFile.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace gralon::dem::python {

namespace {

constexpr std::size_t kBufferBytes = std::size_t(1) << 20;
// Longest formatted number: "%.6f" of the largest double is 309 digits, a
// sign, the point and 6 decimals.
constexpr std::size_t kNumberBytes = 400;

}  // namespace

void checkPath(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null character in path");
}

TextFile::TextFile(const std::string& path) : path_(path) {
  checkPath(path);
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) throw std::runtime_error("Could not open file for writing: " + path);
  // The buffer below is the only one: stdio passes each drain straight through.
  std::setvbuf(file_, nullptr, _IONBF, 0);
  buffer_ = std::make_unique<char[]>(kBufferBytes);
}

TextFile::~TextFile() {
  if (file_) std::fclose(file_);
}

// Clears file_ before throwing, so the destructor that runs during unwinding does not close the
// handle a second time.
void TextFile::fail() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  throw std::runtime_error("Could not write file: " + path_);
}

void TextFile::drain() {
  if (used_ > 0 && std::fwrite(buffer_.get(), 1, used_, file_) != used_) fail();
  used_ = 0;
}

// Holds only for requests up to kBufferBytes, since draining can free no more than the whole
// buffer.
void TextFile::makeRoom(std::size_t bytes) {
  if (kBufferBytes - used_ < bytes) drain();
}

TextFile& TextFile::text(std::string_view s) {
  while (!s.empty()) {
    // Asking for one byte drains only a full buffer, so long text is split: with 6 bytes free, a
    // 10-byte string copies 6, drains, then copies the last 4.
    makeRoom(1);
    const std::size_t n = std::min(s.size(), kBufferBytes - used_);
    std::memcpy(buffer_.get() + used_, s.data(), n);
    used_ += n;
    s.remove_prefix(n);
  }
  return *this;
}

TextFile& TextFile::integer(long long value) {
  // Reserving the longest possible number up front means to_chars cannot run out of space, so its
  // error code is not examined.
  makeRoom(kNumberBytes);
  char* begin = buffer_.get() + used_;
  used_ += std::to_chars(begin, begin + kNumberBytes, value).ptr - begin;
  return *this;
}

TextFile& TextFile::general(double value) {
  makeRoom(kNumberBytes);
  char* begin = buffer_.get() + used_;
  used_ += std::to_chars(begin, begin + kNumberBytes, value, std::chars_format::general, 6).ptr - begin;
  return *this;
}

TextFile& TextFile::fixed6(double value) {
  makeRoom(kNumberBytes);
  char* begin = buffer_.get() + used_;
  used_ += std::to_chars(begin, begin + kNumberBytes, value, std::chars_format::fixed, 6).ptr - begin;
  return *this;
}

void TextFile::close() {
  drain();
  const bool flushed = std::fflush(file_) == 0 && !std::ferror(file_);
  // Runs even after a failed flush, so the handle is released either way.
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!flushed || !closed) throw std::runtime_error("Could not write file: " + path_);
}

}  // namespace gralon::dem::python
