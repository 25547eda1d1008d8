#pragma once

// Replacing a small file whole, so that a reader (this program at its next
// start, another program, a second gateway in the same folder) sees either
// the old content or the new one, never a part of it.
//
// Thread contract: any thread; callers in several threads or processes may
// replace the same file at once: each writes its own temporary file, the
// last rename wins, and no caller disturbs another's temporary file.

#include <sys/types.h>

#include <string>

namespace atomicfile {

// The file a write to `path` lands in: `path` itself, or, when it is a
// symbolic link (or a chain of them), the file the last link names, which
// need not exist yet. Writing there instead of over the link keeps the link.
std::string WriteTarget(const std::string& path);

// Writes `text` to a new temporary file beside the target of `path` (same
// folder, unique name), flushes it to disk with mode `mode`, renames it over
// the target and flushes the folder entry. On any failure the temporary file
// is removed, the target is left as it was, false is returned and `err`
// (when given) names the step and the system's reason.
bool Replace(const std::string& path, const std::string& text, mode_t mode, std::string* err);

}  // namespace atomicfile
