#pragma once
// Names for the launcher's temporary files and directories.

#include <string>
#include <string_view>

namespace corvane {

// The temporary directory: $TMPDIR when set and not empty, else /tmp.
std::string temp_dir();

// A template for mkstemp/mkdtemp in the temporary directory ($TMPDIR, else
// /tmp): "<dir>/<stem>-" followed by the six characters those calls replace.
std::string temp_name_template(std::string_view stem);

}  // namespace corvane
