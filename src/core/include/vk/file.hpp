// Files replaced in one step, and changes of one file serialised across processes.
//
//   vk::write_file_atomically(path, text_bytes);              // unique temporary beside `path`
//   vk::write_file_atomically(path, text_bytes, temporary);   // that temporary path instead
//   vk::remove_abandoned_temporaries(path);   // the unique temporaries of writers that died
//
//   vk::FileLock held(lock_path);   // read, change, replace: no other holder runs meanwhile
//
// The data goes to a temporary file in the target's directory, reaches the disk (fsync), and
// the temporary is renamed over the target, so a reader or a crash sees the old file or the
// new one, never a part. A failure raises OSError with the file's name (as open() does; a
// failed rename names the temporary and the target, as os.replace does) and removes the
// temporary it made. The new file has the usual mode of a new file (0666 less the
// umask). The interpreter lock is released while the data is written.
#pragma once

#include <string_view>

#include <nanobind/nanobind.h>

#include "vk/api.hpp"

namespace vk {
namespace nb = nanobind;

// `path` and `temporary`: str, bytes or os.PathLike. Without `temporary`, the temporary is
// ".<name>.<random>.part" in the target's directory, created exclusively and locked (flock)
// by its writer until it has been renamed over the target, so that a temporary nobody holds
// is known to be abandoned.
VK_API void write_file_atomically(nb::handle path, std::string_view data, nb::handle temporary = {});

// Removes the unique temporaries of `path` (".<name>.<random>.part" beside it) that no writer
// holds: those a writer killed mid-write left behind. A writer at work, in this process or
// another, keeps its own. Answers how many were removed; a directory that cannot be listed
// removes none.
VK_API int remove_abandoned_temporaries(nb::handle path);

// An advisory lock (flock) on the file `path`, made when missing and never removed (removing
// a lock file lets two holders lock two different files). Held until destruction; other
// holders, in this process or another, wait for it with the interpreter lock released. Not
// re-entrant: a holder that locks the same file again waits for itself.
class VK_API FileLock {
  public:
    explicit FileLock(nb::handle path);
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

  private:
    int fd_ = -1;
};

// The bytes of the file `path` (str, bytes or os.PathLike), read as a regular file of at most
// `most` bytes: what a program reads at its start, which a FIFO, a device, a link to /dev/zero or
// a file of gigabytes must not hang or swallow. Refused with an OSError naming the file: the
// system's error, EINVAL "not a regular file", or EFBIG "larger than N bytes" (checked before any
// byte is read, and again as it is read, should the file grow). The interpreter lock is
// released while it reads.
//
//   const nb::bytes text = vk::read_regular_file(path, 4 << 20);
VK_API nb::bytes read_regular_file(nb::handle path, long long most);

// Raises the OSError of errno value `error` for `filename`, as the interpreter words it.
[[noreturn]] VK_API void raise_os_error(int error, nb::handle filename);

}  // namespace vk
