// The one place where the POSIX host turns errno into the platform's status codes.
#include "platform/status.h"

#include <cerrno>

namespace psl {

OSErr StatusFromErrno(int error_number) {
  switch (error_number) {
    case 0:
      return noErr;
    case ENOENT:
      return fnfErr;
    case ENOTDIR:
      return dirNFErr;
    case EEXIST:
      return dupFNErr;
    case EACCES:
    case EPERM:
      return permErr;
    case EROFS:
      return wPrErr;
    case ENAMETOOLONG:
      return bdNamErr;
    case EINVAL:
      return paramErr;
    default:
      return ioErr;
  }
}

}  // namespace psl
