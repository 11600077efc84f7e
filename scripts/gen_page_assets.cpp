// Build-time tool: turns the page's build folder into a C++ source that holds
// every file brotli-compressed, keyed by its path below the page's root, and
// the content-security-policy hash source of every script.
//
//   gen_page_assets <page build folder> <output .cpp>
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             data.data(), &size, out.data())) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string script_hash_source(const std::vector<std::uint8_t>& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (!EVP_Digest(data.data(), data.size(), digest, &digest_size, EVP_sha256(), nullptr)) {
    throw std::runtime_error("SHA-256 failed");
  }
  std::string base64(4 * ((digest_size + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(digest_size));
  base64.resize(static_cast<std::size_t>(written));
  return "'sha256-" + base64 + "'";
}

// Paths and hashes hold no quote or backslash, but a rebuilt page could name
// anything, so escape all the same.
std::string cpp_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct File {
  std::string key;
  std::vector<std::uint8_t> compressed;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: gen_page_assets <page build folder> <output .cpp>\n";
    return 2;
  }
  try {
    const fs::path root = argv[1];
    std::vector<File> files;
    std::vector<std::string> script_hashes;
    std::vector<fs::path> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
      const auto data = read_file(path);
      files.push_back({"/" + fs::relative(path, root).generic_string(), compress(data)});
      if (path.extension() == ".js") script_hashes.push_back(script_hash_source(data));
    }
    if (files.empty()) throw std::runtime_error("no page files in " + root.string());

    std::ostringstream out;
    out << "// Generated from the page's build; do not edit.\n"
           "#include \"platform/page_assets.hpp\"\n\n"
           "namespace tavrin {\nnamespace {\n\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
      out << "// " << files[i].key << "\n";
      out << "constexpr std::uint8_t kFile" << i << "[] = {";
      const auto& bytes = files[i].compressed;
      for (std::size_t j = 0; j < bytes.size(); ++j) {
        if (j % 24 == 0) out << "\n ";
        out << ' ' << static_cast<unsigned>(bytes[j]) << ',';
      }
      out << "\n};\n\n";
    }
    out << "constexpr PageAssets::Entry kEntries[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
      out << "    {" << cpp_string(files[i].key) << ", kFile" << i << "},\n";
    }
    out << "};\n\n";
    out << "constexpr std::string_view kScriptHashes[] = {\n";
    for (const auto& hash : script_hashes) out << "    " << cpp_string(hash) << ",\n";
    if (script_hashes.empty()) out << "    {},\n";
    out << "};\n\n}  // namespace\n\n"
           "const PageAssets& embedded_page_assets() {\n"
           "  static const PageAssets assets(kEntries, std::span(kScriptHashes, "
        << script_hashes.size()
        << "));\n"
           "  return assets;\n"
           "}\n\n}  // namespace tavrin\n";

    const fs::path target = argv[2];
    const std::string text = out.str();
    fs::create_directories(target.parent_path());
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file) throw std::runtime_error("cannot write " + target.string());
  } catch (const std::exception& error) {
    std::cerr << "gen_page_assets: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
