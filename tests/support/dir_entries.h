#pragma once

// Listing a folder in a test while other threads of the process open and
// close descriptors (a libuv loop accepting and closing connections, say).
//
// libuv closes its descriptors with a raw system call that ThreadSanitizer
// never sees, so the sanitizer still ties such a number to the loop thread
// that used it last. opendir() opens its descriptor inside libc, unseen as
// well, while closedir() is seen: a folder listing that gets a number the
// loop used before is then reported as a race on that descriptor with the
// loop thread. Opening the folder with open() first, which the sanitizer
// sees, marks the number as this thread's new descriptor. (std::filesystem's
// iterators use opendir(), hence this helper.)

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace testsupport {

// The names in folder `dir` ("." and ".." left out), in the order the system
// gives them; false when the folder cannot be read.
inline bool ListFolder(const std::string& dir, std::vector<std::string>* names) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return false;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  ::closedir(d);  // closes fd
  return true;
}

// The paths of the regular files under `dir`, its subfolders included (at
// most `depth` levels down; links are not followed).
inline std::vector<std::string> RegularFilesUnder(const std::string& dir, int depth = 8) {
  std::vector<std::string> files;
  std::vector<std::string> names;
  if (depth < 0 || !ListFolder(dir, &names)) return files;
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      files.push_back(path);
    } else if (S_ISDIR(st.st_mode)) {
      for (std::string& inner : RegularFilesUnder(path, depth - 1)) files.push_back(std::move(inner));
    }
  }
  return files;
}

}  // namespace testsupport
