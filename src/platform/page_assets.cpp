/*
 * Serves page files out of a table of brotli-compressed entries held in memory. A request is cut
 * down to its path part, matched exactly against the table, inflated anew on each call and paired
 * with a media type taken from the ending of the path. When no body comes out of that, whether the
 * key is absent or its stream does not decode, the entry document is sent instead. Nothing is
 * cached between calls.
 */
#include "platform/page_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace tavrin {

namespace {

constexpr std::string_view kEntryDocument = "/index.html";

std::optional<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;

  std::vector<std::uint8_t> out;
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  // The decoded size is not stored, so grow from a guess.
  out.resize(std::max<std::size_t>(compressed.size() * 4, 1024));
  std::size_t produced = 0;
  for (;;) {
    // Growing the buffer may move it, so the write position is worked out again from the produced
    // count each round. An entry of 1000 bytes starts with room for 4000 and goes to 8000 if that
    // fills up.
    std::size_t available_out = out.size() - produced;
    std::uint8_t* next_out = out.data() + produced;
    const auto result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    produced = out.size() - available_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the entry is corrupt.
        if (available_in != 0) return std::nullopt;
        out.resize(produced);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        out.resize(out.size() * 2);
        break;
      // The whole entry was handed over at the start, so a request for more input cannot be met.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated stream
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

// A dot before the last slash belongs to a folder: in "/a.b/c" the dot is at 2 and the slash at 4,
// so there is no extension. Matching is case-sensitive.
std::string_view content_type_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  const std::string_view extension =
      dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash) ? std::string_view{}
                                                                                        : path.substr(dot);
  if (extension == ".html") return "text/html";
  if (extension == ".svg") return "image/svg+xml";
  if (extension == ".js") return "text/javascript";
  if (extension == ".css") return "text/css";
  if (extension == ".woff2") return "application/font-woff";
  return "application/octet-stream";
}

}  // namespace

std::optional<std::vector<std::uint8_t>> PageAssets::get(std::string_view path) const {
  const auto entry =
      std::find_if(entries_.begin(), entries_.end(), [path](const Entry& candidate) { return candidate.path == path; });
  if (entry == entries_.end()) return std::nullopt;
  return decode(entry->compressed);
}

ServedFile serve_page_file(const PageAssets& assets, std::string_view request_path) {
  std::string path(request_path.substr(0, request_path.find_first_of("?#")));
  // "?x=1" is cut to an empty path and becomes "/", which skips the lookup below.
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');

  if (path != "/") {
    if (auto body = assets.get(path)) return {std::move(*body), std::string(content_type_of(path))};
  }
  // The root and every path outside the table get the entry document.
  auto document = assets.get(kEntryDocument);
  // Without a usable entry document the answer is an empty body, still labelled as HTML.
  return {document ? std::move(*document) : std::vector<std::uint8_t>{}, std::string(content_type_of(kEntryDocument))};
}

}  // namespace tavrin
