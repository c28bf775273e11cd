#include "common/os_error.h"

#include <cstring>

namespace tidewell {

// strerror() may share one buffer between threads; the GNU strerror_r returns a pointer to
// either a constant text or `buffer`.
std::string os_error_text(int error) {
  char buffer[128];
  return std::string(strerror_r(error, buffer, sizeof buffer));
}

}  // namespace tidewell
