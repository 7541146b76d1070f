// The platform's side of the settings: where the settings file lives, reading
// it only when no one else may read it, and the host name. One file per
// platform (settings_file_posix.cpp), chosen by the build.
#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace qv::mqtt {

// $XDG_CONFIG_HOME/qv270k/mqtt.json, else ~/.config/qv270k/mqtt.json; none
// when neither the variable nor a home folder is known.
std::optional<std::filesystem::path> settings_file_path();

// The file's text, or none when there is no such file. Refused when it is
// not the user's own, or when other users may read or change it: it can hold
// a password.
Result<std::optional<std::string>> read_private_file(const std::filesystem::path& path);

// The machine's name, empty when unknown.
std::string host_name();

}  // namespace qv::mqtt
