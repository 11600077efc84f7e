// The Expert Advisor metadata document, read as the downloader reads a
// fetched body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/downloader.hpp"
#include "platform/json_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> body(data, size);
  auto meta = tavrin::parse_meta(body);
  // A document read whole was never too deep to read.
  if (meta && tavrin::JsonCodec::nesting_error(body)) std::abort();
  return 0;
}
