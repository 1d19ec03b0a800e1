// One key file; see key_file.h.
#include "keyfiles/key_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "keyfiles/key_file_name.h"
#include "keyfiles/key_hex.h"

namespace keyfiles {
namespace {

// Closes its descriptor when it leaves scope, so every early return closes what was opened; a
// negative value from a failed open is never closed.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Joins the path and strerror's text, e.g. "keys/master-1.key: Permission denied".
std::string system_error(const std::string& path, int error_number) {
  return path + ": " + std::strerror(error_number);
}

}  // namespace

// sodium_memzero wipes the key before the vector frees its storage.
SecretBytes::~SecretBytes() { sodium_memzero(bytes_.data(), bytes_.size()); }

bool write_key_file(const std::string& dir, const std::string& name, std::span<const std::uint8_t> key,
                    std::string& error) {
  const std::string path = key_file_path(dir, name);
  // A 32-byte master key gives 65 bytes: 64 digits at offsets 0 to 63 and the newline at 64.
  SecretBytes line(2 * key.size() + 1);
  put_hex(key, reinterpret_cast<char*>(line.data()));
  line.data()[2 * key.size()] = '\n';

  // O_EXCL: an existing file, a planted link among them, fails instead of being replaced.
  const FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    error = errno == EEXIST ? path + ": exists; a key file is never replaced" : system_error(path, errno);
    return false;
  }
  const auto text = line.bytes();
  std::size_t written = 0;
  // Short writes resume at the offset reached and EINTR retries; any other error or a zero-byte
  // write leaves the loop with fewer bytes written, which the check below treats as failure.
  while (written < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // O_EXCL means this call created the file, so unlinking on failure removes only its own partial
  // key.
  if (written != text.size() || ::fsync(fd.get()) != 0) {
    error = system_error(path, errno);
    ::unlink(path.c_str());
    return false;
  }
  // The new name survives a power loss once its directory reaches the disk as well; a file
  // system that cannot sync directories still has the file.
  const FileDescriptor parent(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() >= 0) (void)::fsync(parent.get());
  return true;
}

// On every failure `key` stays empty and `error` is set; mode and open_to_others are filled only
// once the file is known to be regular.
KeyFileReading read_key_file(int dir_fd, const std::string& name, std::size_t key_size) {
  KeyFileReading reading;
  // O_NONBLOCK: a FIFO under a key file's name must not hang the reader.
  const FileDescriptor fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    reading.error = std::strerror(errno);
    return reading;
  }
  if (!S_ISREG(st.st_mode)) {
    reading.error = "not a regular file";
    return reading;
  }
  // Mode 0640 gives open_to_others true through its group bit; 0600 gives false.
  reading.mode = static_cast<unsigned>(st.st_mode & 07777);
  reading.open_to_others = (st.st_mode & 077) != 0;

  // A 16-byte device key needs 33 bytes; the buffer holds 34, so a longer file fills it and fails
  // the length check.
  const std::size_t length = 2 * key_size + 1;
  SecretBytes line(length + 1);  // one byte more than a key file holds, to see a longer one
  std::size_t got = 0;
  while (got < line.bytes().size()) {
    const ssize_t n = ::read(fd.get(), line.data() + got, line.bytes().size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reading.error = std::strerror(errno);
      return reading;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  const std::string malformed =
      "not a key file: it must hold " + std::to_string(2 * key_size) + " lowercase hex digits and a newline";
  const auto text = line.bytes();
  if (got != length || text[length - 1] != '\n') {
    reading.error = malformed;
    return reading;
  }
  SecretBytes key(key_size);
  for (std::size_t i = 0; i < key_size; ++i) {
    const int hi = hex_digit_value(static_cast<char>(text[2 * i]));
    const int lo = hex_digit_value(static_cast<char>(text[2 * i + 1]));
    if (hi < 0 || lo < 0) {
      reading.error = malformed;
      return reading;
    }
    // High digit first: "3c" gives 3 << 4 | 12 = 0x3c.
    key.data()[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  reading.key.emplace(std::move(key));
  return reading;
}

// AT_FDCWD makes openat take a relative path from the working directory and an absolute one as it
// is.
KeyFileReading read_key_file(const std::string& path, std::size_t key_size) {
  return read_key_file(AT_FDCWD, path, key_size);
}

}  // namespace keyfiles
