#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace atomicfile {

namespace {

// The kernel's own limit on links followed in one lookup.
constexpr int kMaxLinkHops = 40;

std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Reason(const char* step, int error) { return std::string(step) + ": " + std::strerror(error); }

}  // namespace

std::string WriteTarget(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st{};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = ::readlink(current.c_str(), buf.data(), buf.size());
    // A link that cannot be read, or that grew meanwhile: the rename then
    // fails or replaces the link, as writing through the path would.
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return current;
    const std::string next(buf.data(), static_cast<size_t>(n));
    current = next[0] == '/' ? next : Folder(current) + "/" + next;
  }
  return current;
}

bool Replace(const std::string& path, const std::string& text, mode_t mode, std::string* err) {
  const std::string target = WriteTarget(path);
  const size_t slash = target.rfind('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // Unique per call, so two writers never share (or remove) each other's file.
  std::string temp = Folder(target) + "/" + base + ".tmp.XXXXXX";
  const int fd = ::mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) {
    if (err) *err = Reason("mkstemp", errno);
    return false;
  }
  const char* step = nullptr;
  int error = 0;
  auto fail = [&](const char* s) {
    if (step == nullptr) {
      step = s;
      error = errno;
    }
  };
  if (::fchmod(fd, mode) != 0) fail("fchmod");
  size_t done = 0;
  while (step == nullptr && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      fail("write");
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (step == nullptr && ::fsync(fd) != 0) fail("fsync");
  if (::close(fd) != 0) fail("close");
  if (step == nullptr && ::rename(temp.c_str(), target.c_str()) != 0) fail("rename");
  if (step != nullptr) {
    ::unlink(temp.c_str());
    if (err) *err = Reason(step, error);
    return false;
  }
  // The rename itself reaches the disk with the folder's entry.
  const int dir = ::open(Folder(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace atomicfile
