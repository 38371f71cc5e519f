/*
 * Builds the fixed configuration: the content security policy from eight directives in a fixed
 * order, the start address for the build, and the two folders whose files are always loadable.
 */
#include "corvel/shell/app_config.h"

#include <array>
#include <utility>

namespace corvel::shell {

std::string content_security_policy(std::string_view asset_http_origin) {
  const std::string asset = "asset: " + std::string(asset_http_origin);
  const std::array<std::pair<std::string_view, std::string>, 8> directives{{
      {"default-src", "'self'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"img-src", "'self' " + asset + " data: blob:"},
      {"media-src", "'self' " + asset + " blob:"},
      {"connect-src", "ipc: " + std::string(kIpcHttpOrigin)},
      {"object-src", "'none'"},
      {"base-uri", "'self'"},
  }};
  std::string policy;
  // The separator goes only between directives, giving "default-src 'self'; script-src 'self';
  // ..." with no trailing "; ".
  for (const auto& [name, sources] : directives) {
    if (!policy.empty()) policy += "; ";
    policy.append(name).append(" ").append(sources);
  }
  return policy;
}

AppConfig app_config(bool development) {
  AppConfig config;
  config.product_name = kProductName;
  config.version = CORVEL_VERSION;
  config.identifier = kAppId;
  config.content_security_policy = content_security_policy();
  config.start_url = development ? std::string(kDevServerUrl) : std::string(kAppOrigin) + "/index.html";
  return config;
}

std::vector<std::filesystem::path> fixed_asset_folders(const std::filesystem::path& cache_temp,
                                                       const std::filesystem::path& data) {
  // With data "/d" the second folder is "/d/history/thumbs"; the temp folder is returned as given.
  return {cache_temp, data / "history" / "thumbs"};
}

}  // namespace corvel::shell
