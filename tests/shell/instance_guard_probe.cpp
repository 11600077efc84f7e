// A second process for the instance guard tests: takes the guard of the
// folder and stem given, handing over its own arguments and working folder.
// Exit 0: handed over; 3: became the first instance; 1: error.
// TAVRIN_GUARD_PATIENCE_MS sets how long it tries to reach a running instance.
// With TAVRIN_GUARD_HOLD=1, a probe that becomes the first instance says
// "listening" on standard output and stays, taking later starts over, until it
// is ended. The line comes once it listens and its listener thread exists: a
// test may stop it from then on, and the stop holds every thread of it.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/shell/instance_guard.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 1;
  auto patience = tavrin::InstanceGuard::kPatience;
  if (const char* ms = std::getenv("TAVRIN_GUARD_PATIENCE_MS")) patience = std::chrono::milliseconds(std::stoi(ms));
  tavrin::InstanceGuard guard(argv[1], argv[2], patience);
  std::vector<std::string> args(argv, argv + argc);
  auto outcome =
      guard.start({args, std::filesystem::current_path().string()}, [](tavrin::SecondStart) { return true; });
  if (!outcome) {
    std::cerr << outcome.error() << "\n";
    return 1;
  }
  if (*outcome == tavrin::InstanceGuard::Outcome::first) {
    if (const char* hold = std::getenv("TAVRIN_GUARD_HOLD"); hold && std::string(hold) == "1") {
      std::cout << "listening" << std::endl;
      for (;;) pause();
    }
    return 3;
  }
  return 0;
}
