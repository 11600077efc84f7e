// The demo's download server: HTTPS on 127.0.0.1 with a CA made for the run,
// serving a folder; the update manifest answers 204 (no newer release).
//
//   tavrin_demo_server <port> <folder> <file to write the CA certificate's path to>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "support/https_server.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: " << argv[0] << " <port> <folder> <ca-path-file>\n";
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string folder = argv[2];
  tavrin::test::HttpsServer server;
  server.routes().Get("/downloads/installer/latest.json",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.routes().set_mount_point("/", folder);
  server.routes().set_file_extension_and_mimetype_mapping("ex5", "application/octet-stream");
  server.start(port);
  std::ofstream(argv[3]) << tavrin::test::test_ca().ca_file.string();
  std::cout << "demo download server on " << server.origin() << std::endl;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
