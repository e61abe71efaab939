#pragma once
// Reading the oauth2-proxy executable out of a downloaded release archive.

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct ExtractedFile {
  std::string content;
  std::string error;  // the archive could not be read; empty on success
};

// The content of the first entry, in archive order, whose last path component
// is one of `names`. `zip` selects the zip reader; otherwise the archive is
// read as tar, compressed or not. A tar member that is a link is followed to
// the regular file it names inside the archive. Stops the launcher when no
// such entry exists or it has no file content.
ExtractedFile extract_executable(std::string_view archive, bool zip,
                                 const std::vector<std::string>& names);

}  // namespace corvane
