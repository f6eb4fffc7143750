#pragma once
// Buffered text output shared by the file writers.
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace gralon::dem::python {

// Refuses a path with an embedded NUL (std::invalid_argument "embedded null
// character in path"): the C library would open the name cut at the NUL.
void checkPath(const std::string& path);

// A text file written through one large buffer. Numbers are formatted straight
// into the buffer, byte for byte as printf would ("%g" and "%.6f"). Every
// failure names the path: a path with an embedded NUL is refused by checkPath,
// opening throws "Could not open file for writing: ",
// a failed write, flush or close throws "Could not write file: ".
class TextFile {
 public:
  explicit TextFile(const std::string& path);
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;
  // Closes without reporting; only reached without close() when unwinding.
  ~TextFile();

  TextFile& text(std::string_view s);
  TextFile& integer(long long value);
  // Six significant digits, as the default stream format and printf's "%g".
  TextFile& general(double value);
  // Six digits after the point, as std::fixed and printf's "%.6f".
  TextFile& fixed6(double value);

  // Writes what is buffered and closes the file; throws on any failure.
  void close();

 private:
  void makeRoom(std::size_t bytes);
  void drain();
  [[noreturn]] void fail();

  std::string path_;
  std::FILE* file_ = nullptr;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
};

}  // namespace gralon::dem::python
