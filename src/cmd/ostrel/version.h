#pragma once

#include <string>

namespace ostrel::cmd {

// The version text, from the build information.
std::string VersionText();

}  // namespace ostrel::cmd
