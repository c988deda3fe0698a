// Standard descriptors at start (see stdfds.h).
#include "stdfds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tablegen {

bool ensure_standard_descriptors() {
  bool ok = true;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open returns the lowest free descriptor, which is this one since the lower ones are open.
    const int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got != fd) {
      if (got >= 0) close(got);
      ok = false;
    }
  }
  return ok;
}

}  // namespace tablegen
