#include "from_config/from_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "common/os_error.h"
#include "common/utf8.h"
#include "config/parse_config.h"
#include "from_config/component_kinds.h"

namespace tidewell {
namespace {

// Far above any real configuration, and low enough that a path naming a device or a huge
// file fails at once instead of reading until memory runs out.
constexpr std::size_t kMaxConfigBytes = std::size_t{64} << 20;

Result<std::string> read_text_file(const std::string& path) {
  // The system would read the path only up to the NUL, which names another file.
  if (path.find('\0') != std::string::npos) return Failure{"file name contained an unexpected NUL byte"};
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Failure{os_error_text(errno)};
  const auto fail = [fd](int error) {
    ::close(fd);
    return Failure{os_error_text(error)};
  };
  struct stat status {};
  if (::fstat(fd, &status) != 0) return fail(errno);
  // A regular file's size is known up front; devices and pipes are caught while reading.
  if (S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) > kMaxConfigBytes) return fail(EFBIG);
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      if (static_cast<std::size_t>(got) > kMaxConfigBytes - text.size()) return fail(EFBIG);
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      return fail(errno);
    }
  }
  ::close(fd);
  if (utf8_error(text)) return Failure{"stream did not contain valid UTF-8"};
  return text;
}

}  // namespace

Result<SignalProcessor> from_config(const std::string& config_path) {
  Result<std::string> text = read_text_file(config_path);
  if (!text) return Failure{"Failed to read config file: " + text.error()};
  Result<Config> parsed = parse_config(text.value());
  if (!parsed) return Failure{"Failed to parse config file: " + parsed.error()};
  const Config& config = parsed.value();

  // From here on a failure return destroys the processor built so far, which closes the
  // log channel so that a logger thread started with it ends by itself.
  Result<SignalProcessor> created = SignalProcessor::create(config.processor);
  if (!created) return created;
  SignalProcessor& processor = created.value();

  Result<void> built;
  for_each_kind([&]<typename Kind>() {
    for (const typename Kind::Record& record : Kind::records.of(config)) {
      built = add_component<Kind>(processor, record, config.processor);
      if (!built) return false;
    }
    return true;
  });
  if (!built) return Failure{built.error()};
  return created;
}

}  // namespace tidewell
