// The fixed description of the program that the window system needs before its event loop starts:
// names, the one window, the page's content security policy, the schemes the web view loads from and
// the local folders it may load files from. Plain values: nothing here touches GTK.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::shell {

inline constexpr std::string_view kProductName = "Corvel Studio";
inline constexpr std::string_view kAppId = "studio.corvel.app";

// The scheme and host the interface is served from: the page's origin is "corvel://localhost".
inline constexpr std::string_view kAppScheme = "corvel";
inline constexpr std::string_view kAppOrigin = "corvel://localhost";
// The scheme under which the web view loads local files: "asset://localhost/<encoded path>".
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kAssetPrefix = "asset://localhost/";
// The HTTP forms of the local asset and command origins named in the content security policy. The
// window replaces the asset one by the loopback address its media server listens on.
inline constexpr std::string_view kAssetHttpOrigin = "http://asset.localhost";
inline constexpr std::string_view kIpcHttpOrigin = "http://ipc.localhost";
// The interface's development server (debug builds only).
inline constexpr std::string_view kDevServerUrl = "http://127.0.0.1:1420/";

struct WindowConfig {
  std::string label = "main";
  std::string title = "Corvel Studio";
  int width = 1280;
  int height = 800;
  int min_width = 1100;
  int min_height = 700;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig window;
  std::string content_security_policy;
  std::string start_url;  // "corvel://localhost/index.html", or the development server
};

// The policy sent with every page: directives in their fixed order, joined by "; ". Media and pictures
// may also come from `asset_http_origin`, the HTTP form of the local asset origin.
std::string content_security_policy(std::string_view asset_http_origin = kAssetHttpOrigin);

// The configuration of this build. `development` (debug builds only) loads the interface from the
// development server instead of the embedded files.
AppConfig app_config(bool development);

// The folders whose files the web view may always load: everything under the temp folder and under
// the history thumbnails ("history/thumbs" in the data folder).
std::vector<std::filesystem::path> fixed_asset_folders(const std::filesystem::path& cache_temp,
                                                       const std::filesystem::path& data);

}  // namespace corvel::shell
