#pragma once
// The resolver configuration follows the first enabled service, so that DNS set through
// networksetup really takes effect: its DNS servers replace the "nameserver" lines and its
// search domains the "search"/"domain" lines of the file as it was before networksetup first
// changed it (kept as "resolv.conf.orig" in the state folder). A service with neither gets the
// original file back.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "services.h"

namespace korvo::standin {

inline constexpr const char* kResolvConf = "/etc/resolv.conf";

std::string render_resolv_conf(const std::string& original, const NetworkService* primary);

std::expected<void, std::string> update_resolv_conf(const std::filesystem::path& state_dir,
                                                    const std::vector<NetworkService>& services);

}  // namespace korvo::standin
