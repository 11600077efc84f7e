// A second process for the instance guard tests: takes the guard of the
// folder and stem given, handing over its own arguments and working folder.
// Exit 0: handed over; 3: became the first instance; 1: error.
#include <iostream>
#include <unistd.h>

#include "platform/shell/instance_guard.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 1;
  tavrin::InstanceGuard guard(argv[1], argv[2]);
  std::vector<std::string> args(argv, argv + argc);
  auto outcome = guard.start({args, std::filesystem::current_path().string()}, [](tavrin::SecondStart, tavrin::HandOverReply reply) { reply.accept(); });
  if (!outcome) {
    std::cerr << outcome.error() << "\n";
    return 1;
  }
  return *outcome == tavrin::InstanceGuard::Outcome::handed_over ? 0 : 3;
}
