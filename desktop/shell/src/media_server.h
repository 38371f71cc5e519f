// Sound and video for the web view. WebKitGTK hands media addresses to GStreamer, which cannot read the
// program's own "asset" scheme, so recordings and videos are served over HTTP on the loopback
// interface instead: a port chosen by the system, every address under a random secret of this run,
// the same asset scope as the "asset" scheme, byte ranges for seeking and the CORS header that the
// interface's media elements ask for. Runs on the main loop.
#pragma once

#include <libsoup/soup.h>

#include <string>

#include "corvel/shell/asset_rules.h"

namespace corvel::shell {

class MediaServer {
 public:
  MediaServer(app::AssetScope& scope, std::string page_origin);
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // Starts listening; false (with the reason) when no loopback port could be opened.
  bool start(std::string& error);
  // "http://127.0.0.1:<port>": the origin the page's policy allows media from.
  const std::string& origin() const { return origin_; }
  // "http://127.0.0.1:<port>/<secret>/": the page appends the encoded path.
  std::string base() const { return origin_ + "/" + secret_ + "/"; }

 private:
  static void handle(SoupServer* server, SoupServerMessage* message, const char* path, GHashTable* query,
                     gpointer data);
  void serve(SoupServerMessage* message);

  app::AssetScope& scope_;
  std::string page_origin_;
  std::string secret_;
  std::string origin_;
  SoupServer* server_ = nullptr;
};

}  // namespace corvel::shell
