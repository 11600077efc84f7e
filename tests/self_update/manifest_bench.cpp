// Reads hostile update manifests of about 1 MiB and prints, for each, the time
// and the peak memory that reading it took (growth of the peak resident set
// over the peak before reading, in a fresh process per manifest). It asserts
// nothing. Usage: manifest_bench [size in bytes, default 1048576]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/update_manifest.hpp"

namespace {

using Build = std::function<std::string(std::size_t)>;

// Ends in a comma with the outer object still open, so each builder has to append at least one
// member and the closing brace.
const std::string kHead = R"({"version":"1.3.0","url":"https://dl.example/p.exe","signature":"s",)";

// Repeats the piece until the text reaches the size, then closes it.
std::string fill(std::string text, std::size_t size, const std::function<std::string(std::size_t)>& piece,
                 const std::string& close) {
  // Counts the closing text too, so the result reaches the size and overshoots by less than one
  // piece. If the opening text is already long enough, no piece is added.
  for (std::size_t i = 0; text.size() + close.size() < size; ++i) text += piece(i);
  // The pieces bring their own trailing comma, which JSON forbids before a closing bracket. With
  // no piece added the text ends in the opening bracket and stays as it is.
  if (text.back() == ',') text.pop_back();
  return text + close;
}

// Each entry pairs the printed name with a builder that takes the wanted size. Only the forked
// child calls the builder.
const std::vector<std::pair<const char*, Build>> kManifests = {
    // The shape first reported: 94,000 duplicate keys and 80,000 nested objects.
    {"80,000 nested objects, duplicate keys",
     [](std::size_t size) {
       std::string text = kHead;
       // These counts are fixed, so a smaller requested size does not shrink this manifest: 94,000
       // * 6 bytes of duplicates, 80,000 * 5 bytes of openings and 80,000 closing braces come to
       // about 1.04 MB.
       for (int i = 0; i < 94000; ++i) text += R"("d":0,)";
       text += R"("x":)";
       for (int depth = 0; depth < 80000; ++depth) text += R"({"a":)";
       text += "0" + std::string(80000, '}');
       if (text.size() + 1 < size) text.insert(kHead.size(), "\"p\":\"" + std::string(size - text.size() - 7, 'p') + "\",");
       return text + "}";
     }},
    // As deep as reading allows, 4 KiB keys on the way, duplicates at the bottom.
    {"127 levels of 4 KiB keys, duplicates at the bottom",
     [](std::size_t size) {
       std::string open = kHead + R"("x":)";
       std::string close = "}";
       // Each level costs 4,100 bytes, 4,096 of them key, so the 126 levels take 516,600 bytes.
       // Duplicates fill what is left of the size.
       for (int level = 0; level < 126; ++level) {
         open += "{\"" + std::string(4096, char('a' + level % 26)) + "\":";
         close += "}";
       }
       open += "{";
       close = "}" + close;
       return fill(open, size, [](std::size_t) { return R"("d":0,)"; }, close);
     }},
    {"duplicate members in an ignored member",
     [](std::size_t size) { return fill(kHead + R"("x":{)", size, [](std::size_t) { return R"("d":0,)"; }, "}}"); }},
    {"platforms: one key repeated",
     [](std::size_t size) {
       return fill(kHead + R"("platforms":{)", size, [](std::size_t) { return R"("k":0,)"; }, "}}");
     }},
    {"platforms: short distinct keys, entries of the wrong type",
     [](std::size_t size) {
       return fill(kHead + R"("platforms":{)", size, [](std::size_t i) { return "\"" + std::to_string(i) + "\":0,"; },
                   "}}");
     }},
    {"platforms: short distinct keys, valid entries",
     [](std::size_t size) {
       return fill(kHead + R"("platforms":{)", size,
                   [](std::size_t i) { return "\"" + std::to_string(i) + R"(":{"url":"a:","signature":""},)"; }, "}}");
     }},
    {"an ignored array of empty objects",
     [](std::size_t size) { return fill(kHead + R"("x":[)", size, [](std::size_t) { return "{},"; }, "]}"); }},
    {"one long notes text",
     [](std::size_t size) { return kHead + R"("notes":")" + std::string(size - kHead.size() - 12, 'n') + "\"}"; }},
};

// A high-water mark, in KiB on Linux. It does not fall when memory is freed, so two readings can
// only show growth.
long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (std::size_t(1) << 20);
  std::printf("%-56s %9s %9s %12s %8s  %s\n", "manifest", "bytes", "ms", "peak +KiB", "x size", "outcome");
  for (const auto& [name, build] : kManifests) {
    // The child inherits whatever is still buffered and would print it a second time, for instance
    // the heading when the output goes to a pipe.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      const std::string text = build(size);
      const std::vector<std::uint8_t> body(text.begin(), text.end());
      // Taken once the text and its byte copy exist, so their memory belongs to the baseline and
      // not to the reading.
      const long before = peak_kib();
      const auto start = std::chrono::steady_clock::now();
      const auto read = tavrin::UpdateManifest::read(std::span<const std::uint8_t>(body));
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      const long grown = peak_kib() - before;
      // The result has two layers: nothing at all when the body is not JSON, otherwise either a
      // manifest or the error that refused it.
      std::string outcome = !read ? "not JSON" : *read ? "manifest" : read->error();
      // 57 characters and three dots keep the column at 60.
      if (outcome.size() > 60) outcome = outcome.substr(0, 57) + "...";
      // The ratio compares bytes with bytes: 2,048 KiB of growth for a body of 1,048,576 bytes
      // prints 2.00.
      std::printf("%-56s %9zu %9.1f %12ld %8.2f  %s\n", name, body.size(), ms, grown,
                  static_cast<double>(grown) * 1024.0 / static_cast<double>(body.size()), outcome.c_str());
      std::fflush(stdout);
      // Leaves without running the exit handlers and static destructors copied from the parent. It
      // does not flush stdio either, hence the flush before it.
      _exit(0);
    }
    int status = 0;
    // Waiting here keeps the rows in order and stops two readings from competing for the machine.
    waitpid(child, &status, 0);
  }
  return 0;
}
