/*
 * Runs the file writing and reading functions against real folders, links, pipes and locks in
 * temporary directories. The write tests look at what is left in the folder afterwards: a write
 * goes through a temporary file beside its target, and a successful one also clears away old
 * leftovers of the same target. The read tests make one entry per case and expect either its
 * content or a refusal with a given reason. Each test or case has a folder of its own, so none
 * depends on what another left behind.
 */
#include "platform/file_system.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/test_app.hpp"
#include "support/util.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives a view into the string without copying it. A call such as bytes("EX5") works as an
// argument because the temporary string lives until the whole statement ends; keeping the span for
// longer would leave it dangling.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The stream is a temporary, so the file is written out and closed when the statement ends and its
// time can be changed right after.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Sets the modification time of the entry itself (a link is not followed).
void make_old(const fs::path& p) {
  // The first element is the access time, which is left alone; the second puts the modification
  // time one hour back.
  struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

enum class Kind { file, link, folder, pipe };

// One entry placed in the folder before the write, with what must have become of it afterwards.
struct LeftoverCase {
  const char* name;
  Kind kind;
  // Set back by an hour with make_old; otherwise the entry keeps the time at which the test made
  // it.
  bool old;
  bool locked;  // by a write of ours in progress
  bool removed;
};

TEST(WriteFile, ASuccessfulWriteRemovesOnlyItsOwnStaleTemporaryFiles) {
  // To be removed, an entry needs the name of the target, a dot, exactly eight lower-case letters
  // or digits and ".tmp"; it must also be old, unlocked and a regular file. The first two rows
  // meet all of this, and each later row breaks one condition. For example, "a1b2c3d" has seven
  // characters and "a1b2c3d45" has nine.
  const std::vector<LeftoverCase> cases{
      {"Tavrin.ex5.a1b2c3d4.tmp", Kind::file, true, false, true},
      {"Tavrin.ex5.zzzzzzzz.tmp", Kind::file, true, false, true},
      // Possibly a write that has just made its file and not yet locked it.
      {"Tavrin.ex5.0young00.tmp", Kind::file, false, false, false},
      // A write in progress.
      {"Tavrin.ex5.l0cked00.tmp", Kind::file, true, true, false},
      // Not our form for this file name.
      {"store.json.a1b2c3d4.tmp", Kind::file, true, false, false},
      {"Tavrin.ex5.A1B2C3D4.tmp", Kind::file, true, false, false},
      {"Tavrin.ex5.a1b2c3d.tmp", Kind::file, true, false, false},
      {"Tavrin.ex5.a1b2c3d45.tmp", Kind::file, true, false, false},
      {"Tavrin.ex5.a1b2-3d4.tmp", Kind::file, true, false, false},
      {"Tavrin.ex5.a1b2c3d4.tmp.bak", Kind::file, true, false, false},
      {"xTavrin.ex5.a1b2c3d4.tmp", Kind::file, true, false, false},
      {"Tavrin.ex5.a1b2c3d4.TMP", Kind::file, true, false, false},
      {"Tavrin.ex5.tmp", Kind::file, true, false, false},
      {"Tavrin.ex5", Kind::file, true, false, false},
      // Our form, but not a regular file.
      {"Tavrin.ex5.11111111.tmp", Kind::link, true, false, false},
      {"Tavrin.ex5.22222222.tmp", Kind::folder, true, false, false},
      {"Tavrin.ex5.33333333.tmp", Kind::pipe, true, false, false},
  };
  test::TempDir dir;
  fs::path folder = dir / "Experts";
  fs::create_directories(folder);
  // The link in the folder leads here. This file is aged too, so a check that followed the link
  // would take it for an old regular file.
  fs::path outside = dir / "linked-to";
  write(outside, "someone's file");
  make_old(outside);
  std::vector<int> locks;
  for (const auto& c : cases) {
    fs::path p = folder / c.name;
    switch (c.kind) {
      case Kind::file: write(p, "partial"); break;
      case Kind::link: fs::create_symlink(outside, p); break;
      case Kind::folder: fs::create_directory(p); break;
      // Opening a pipe for reading blocks while it has no writer, so a clean-up that opened this
      // entry in the plain way would hang the test.
      case Kind::pipe: ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); break;
    }
    if (c.locked) {
      int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      // A flock lock belongs to the open file description, so it holds against another open of the
      // same file even within this process. That lets the test stand in for a second writer.
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
      locks.push_back(fd);
    }
    // Ageing comes last, because writing the content sets the modification time to now.
    if (c.old) make_old(p);
  }

  // The target already exists with the content "partial", so this also shows that a write replaces
  // an existing file.
  ASSERT_TRUE(FileSystem::write_file(folder / "Tavrin.ex5", bytes("EX5")));
  // Closing releases the locks, so it has to wait until the write and its clean-up are over.
  for (int fd : locks) ::close(fd);

  EXPECT_EQ(test::read_file(folder / "Tavrin.ex5"), "EX5");
  for (const auto& c : cases) {
    // The target is in the list as a name that the clean-up must leave alone; its new content was
    // checked above.
    if (std::string_view(c.name) == "Tavrin.ex5") continue;
    // symlink_status looks at the link itself, whereas a check by path would answer for the file
    // it leads to.
    EXPECT_EQ(!fs::exists(fs::symlink_status(folder / c.name)), c.removed) << c.name;
  }
  EXPECT_EQ(test::read_file(outside), "someone's file");
}

// The leftover is old and has the right form, so a successful write would have removed it. Here it
// must stay, and the temporary file of the failed write must be gone.
TEST(WriteFile, AFailedWriteRemovesNothingButItsOwnFile) {
  test::TempDir dir;
  fs::path leftover = dir / "store.json.a1b2c3d4.tmp";
  write(leftover, "partial");
  make_old(leftover);
  // The destination is a folder: the rename fails.
  fs::create_directories(dir / "store.json" / "inside");
  EXPECT_FALSE(FileSystem::write_file(dir / "store.json", bytes("{}")));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"store.json", "store.json.a1b2c3d4.tmp"}));
}

TEST(WriteFile, ConcurrentWritesIntoOneFolderAllSucceed) {
  // Two installs and a save at once: none may lose its temporary file to another's clean-up.
  test::TempDir dir;
  // Writers 0 and 3 share store.json and the other four share Tavrin.ex5, so writes compete for
  // the same target as well as for the folder.
  constexpr int kWriters = 6, kWrites = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // The number w is captured by value because the loop changes it while the thread runs. The
    // rest is captured by reference, which holds because the threads are joined before those
    // variables go away.
    writers.emplace_back([&, w] {
      fs::path target = dir / (w % 3 == 0 ? "store.json" : "Tavrin.ex5");
      std::string content(4096 * (w + 1), static_cast<char>('a' + w));
      for (int i = 0; i < kWrites; ++i)
        if (!FileSystem::write_file(target, bytes(content))) ++failures;
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures, 0);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  // Exactly the two targets remain and no temporary file. Capital T sorts before small s in byte
  // order.
  EXPECT_EQ(names, (std::vector<std::string>{"Tavrin.ex5", "store.json"}));
}

struct ReadCase {
  const char* what;
  // Creates the entry inside the given folder and returns the path to read.
  std::function<fs::path(const fs::path& dir)> make;
  std::optional<std::string> content;  // none: refused
  // A part of the expected error text; it is not looked at when content is set.
  std::string error_part;
};

TEST(ReadRegularFile, ReadsRegularFilesOnlyAndWithinTheLimit) {
  // The limit also appears as a number in the expected text "larger than 64 bytes", so the two
  // have to change together.
  constexpr std::size_t kLimit = 64;
  const std::vector<ReadCase> cases{
      {"a regular file", [](const fs::path& d) { write(d / "f", "{}"); return d / "f"; }, "{}", ""},
      {"an empty file", [](const fs::path& d) { write(d / "f", ""); return d / "f"; }, "", ""},
      {"exactly the limit", [](const fs::path& d) { write(d / "f", std::string(kLimit, 'x')); return d / "f"; },
       std::string(kLimit, 'x'), ""},
      {"a link to a regular file",
       [](const fs::path& d) {
         write(d / "f", "linked");
         // A link is judged by what it leads to: this one is read, and the links to a pipe and to
         // a device below are refused.
         fs::create_symlink(d / "f", d / "l");
         return d / "l";
       },
       "linked", ""},
      {"one byte over the limit",
       [](const fs::path& d) { write(d / "f", std::string(kLimit + 1, 'x')); return d / "f"; }, std::nullopt,
       "larger than 64 bytes"},
      {"a pipe",
       [](const fs::path& d) {
         ::mkfifo((d / "p").c_str(), 0600);
         // Nobody writes to this pipe, so a reader that opened it in blocking mode would wait
         // without end and not report an error.
         return d / "p";
       },
       std::nullopt, "not a regular file"},
      {"a link to a pipe",
       [](const fs::path& d) {
         ::mkfifo((d / "p").c_str(), 0600);
         fs::create_symlink(d / "p", d / "l");
         return d / "l";
       },
       std::nullopt, "not a regular file"},
      {"a link to a device",
       [](const fs::path& d) {
         // This device has no end and its size says nothing, so the refusal has to come from the
         // kind of file.
         fs::create_symlink("/dev/zero", d / "l");
         return d / "l";
       },
       std::nullopt, "not a regular file"},
      {"a folder",
       [](const fs::path& d) {
         fs::create_directory(d / "f");
         return d / "f";
       },
       std::nullopt, "not a regular file"},
      {"nothing", [](const fs::path& d) { return d / "missing"; }, std::nullopt, "No such file or directory"},
  };
  for (const auto& c : cases) {
    // A new folder for each case lets them reuse the names f, p and l.
    test::TempDir dir;
    auto read = FileSystem::read_regular_file(c.make(dir.path()), kLimit);
    // Asks whether content is given, not whether it is empty: the empty file has "" and belongs in
    // this branch.
    if (c.content) {
      ASSERT_TRUE(read) << c.what << ": " << read.error();
      EXPECT_EQ(std::string(read->begin(), read->end()), *c.content) << c.what;
    } else {
      ASSERT_FALSE(read) << c.what;
      EXPECT_NE(read.error().find(c.error_part), std::string::npos) << c.what << ": " << read.error();
    }
  }
}

}  // namespace
}  // namespace tavrin
