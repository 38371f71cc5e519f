/*
 * Serves files of the asset scope over loopback HTTP with libsoup, on the main loop. `start` opens
 * a listener on a port the system picks and records the origin. `handle` sends every request to
 * `serve`, which checks the method, the Host header and the per-run secret prefix, asks
 * `answer_file_request` for status, range and open file, and writes the headers. The body is
 * streamed by a `Transfer` attached to the message: each "wrote-chunk" signal reads the next piece
 * with pread until the range is done, and the message deletes the Transfer when it goes away.
 */
#include "media_server.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "corvel/logging.h"
#include "corvel/platform/unique_fd.h"
#include "corvel/shell/app_config.h"

namespace corvel::shell {
namespace {

// Upper bound on one read and one appended body piece: 256 KiB, so a 1 MiB range goes out in four
// reads.
constexpr size_t kChunk = 256 * 1024;

// Sixteen bytes from getrandom, read again until every byte is filled, written as 32 lowercase hex
// digits, high nibble first, so byte 0xa7 becomes "a7".
std::string random_secret() {
  std::array<unsigned char, 16> bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) filled += static_cast<size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char b : bytes) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 15]);
  }
  return text;
}

// One answer being written: the file is read a chunk at a time as the previous one goes out.
struct Transfer {
  platform::UniqueFd fd;
  uint64_t offset = 0;
  uint64_t remaining = 0;

  // Appends the next chunk, or completes the body. False when the file could not be read.
  bool next(SoupMessageBody* body) {
    // A range with nothing left completes the body without another read, so a zero-length answer
    // ends right after its headers.
    if (remaining == 0) {
      soup_message_body_complete(body);
      return true;
    }
    std::string chunk(static_cast<size_t>(std::min<uint64_t>(kChunk, remaining)), '\0');
    const ssize_t got = ::pread(fd.get(), chunk.data(), chunk.size(), static_cast<off_t>(offset));
    if (got <= 0) return false;  // the file shrank: the answer ends short and the player gives up
    chunk.resize(static_cast<size_t>(got));
    offset += static_cast<uint64_t>(got);
    remaining -= static_cast<uint64_t>(got);
    soup_message_body_append(body, SOUP_MEMORY_COPY, chunk.data(), chunk.size());
    return true;
  }
};

}  // namespace

// The secret is drawn once here, so `base()` gives the same prefix for the whole run.
MediaServer::MediaServer(app::AssetScope& scope, std::string page_origin)
    : scope_(scope), page_origin_(std::move(page_origin)), secret_(random_secret()) {}

MediaServer::~MediaServer() {
  if (server_ != nullptr) g_object_unref(server_);
}

bool MediaServer::start(std::string& error) {
  server_ = soup_server_new("server-header", nullptr, nullptr);
  soup_server_add_handler(server_, nullptr, &MediaServer::handle, this, nullptr);
  GError* failure = nullptr;
  if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &failure)) {
    error = failure != nullptr ? failure->message : "no loopback port";
    if (failure != nullptr) g_error_free(failure);
    return false;
  }
  GSList* uris = soup_server_get_uris(server_);
  // When no address is reported the port is -1, and start returns false.
  const int port = uris != nullptr ? g_uri_get_port(static_cast<GUri*>(uris->data)) : -1;
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  origin_ = "http://127.0.0.1:" + std::to_string(port);
  return port > 0;
}

void MediaServer::handle(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer data) {
  static_cast<MediaServer*>(data)->serve(message);
}

void MediaServer::serve(SoupServerMessage* message) {
  const auto refuse = [message](guint status) { soup_server_message_set_status(message, status, nullptr); };
  const std::string_view method = soup_server_message_get_method(message);
  // Only GET and HEAD are served; anything else gets 405 with no body.
  if (method != "GET" && method != "HEAD") return refuse(SOUP_STATUS_METHOD_NOT_ALLOWED);
  SoupMessageHeaders* request = soup_server_message_get_request_headers(message);
  // Only addresses of this run, asked for by name of the loopback address (no other host name can
  // be made to point here).
  const char* host = soup_message_headers_get_one(request, "Host");
  if (host == nullptr || origin_ != "http://" + std::string(host)) return refuse(SOUP_STATUS_NOT_FOUND);
  const std::string_view raw_path = g_uri_get_path(soup_server_message_get_uri(message));
  const std::string prefix = "/" + secret_ + "/";
  // A path without the "/<secret>/" prefix is refused; what follows the prefix is passed on as the
  // file's path.
  if (!raw_path.starts_with(prefix)) return refuse(SOUP_STATUS_NOT_FOUND);
  FileAnswer answer = answer_file_request(scope_, raw_path.substr(prefix.size()),
                                          soup_message_headers_get_one(request, "Range"));
  // Refusals are logged and sent without CORS or range headers.
  if (answer.status == 403) {
    logging::warn("media request refused", {logging::text("path", raw_path.substr(prefix.size()))});
    return refuse(SOUP_STATUS_FORBIDDEN);
  }
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", page_origin_.c_str());
  soup_message_headers_append(headers, "Accept-Ranges", "bytes");
  if (!answer.content_range.empty())
    soup_message_headers_append(headers, "Content-Range", answer.content_range.c_str());
  // A 416 keeps the CORS, Accept-Ranges and Content-Range headers set above and sends no body.
  if (answer.status == 416) return refuse(SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE);
  soup_message_headers_set_content_type(headers, std::string(answer.media_type).c_str(), nullptr);
  soup_server_message_set_status(message, static_cast<guint>(answer.status), nullptr);
  soup_message_headers_set_content_length(headers, static_cast<goffset>(answer.length));
  // HEAD stops after the headers: the length is declared, but nothing is read from the file.
  if (method == "HEAD") return;

  auto transfer = std::make_unique<Transfer>();
  transfer->fd = std::move(answer.fd);
  transfer->offset = answer.offset;
  transfer->remaining = answer.length;
  SoupMessageBody* body = soup_server_message_get_response_body(message);
  // Without accumulation each written piece is released, so a transfer holds about one chunk in
  // memory at a time.
  soup_message_body_set_accumulate(body, FALSE);
  // The first chunk is read before anything is sent, so a file that cannot be read at all turns
  // into a 500.
  if (!transfer->next(body)) return refuse(SOUP_STATUS_INTERNAL_SERVER_ERROR);
  // From here the message owns the Transfer: each written chunk triggers the next read, and a
  // failed read completes the body early.
  Transfer* raw = transfer.release();
  g_signal_connect(message, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage* sent, gpointer data) {
                     if (!static_cast<Transfer*>(data)->next(soup_server_message_get_response_body(sent)))
                       soup_message_body_complete(soup_server_message_get_response_body(sent));
                   }),
                   raw);
  // The destroy notify deletes the Transfer along with the message, however the answer ends.
  g_object_set_data_full(G_OBJECT(message), "corvel-transfer", raw,
                         [](gpointer data) { delete static_cast<Transfer*>(data); });
}

}  // namespace corvel::shell
