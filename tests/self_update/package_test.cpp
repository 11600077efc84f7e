/*
 * Tests the steps between a package's bytes and a started installer: telling the kind of package
 * from its first bytes, building the command that installs it, and unpacking a ZIP archive into a
 * folder. The commands are only built and compared here, not run. Most tests walk a table of cases
 * and name the current one in the failure trace. The archive tests give each extraction a fresh
 * folder, so whatever is found there afterwards came from that extraction. Some archives are made
 * by the tar, gzip and zip programs, which must be installed.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <locale.h>

#include "helpers.hpp"
#include "platform/self_updater.hpp"
#include "platform/zip_archive.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

// Accepted and refused inputs sit close together on purpose: two bytes are enough for a setup
// program, a ZIP archive needs four, and an ar archive counts only when its first member has the
// right name.
TEST(PackageKindTest, FromTheFirstBytes) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<PackageKind> kind;  // none: refused
  };
  // The eight signature bytes and one more. The case that is cut short keeps seven, one too few.
  const Bytes msi{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 0x00};
  // The ar magic and the first member's header, its name field as given.
  const auto ar = [](const std::string& name) {
    // Header fields of an ar archive have fixed widths and the name takes 16 characters, so
    // callers pad it with spaces: "debian-binary" is 13 characters and gets three. The size field
    // says 4, the length of "2.0\n".
    return bytes_of("!<arch>\n" + name + "1700000000  0     0     100644  4         `\n2.0\n");
  };
  const std::vector<Case> cases = {
      {"local file header", {'P', 'K', 3, 4, 0}, PackageKind::Zip},
      {"empty archive", {'P', 'K', 5, 6}, PackageKind::Zip},
      {"spanned archive", {'P', 'K', 7, 8}, PackageKind::Zip},
      {"PK00 spanned marker", {'P', 'K', '0', '0', 'P', 'K', 3, 4}, PackageKind::Zip},
      {"setup program", {'M', 'Z', 0x90, 0}, PackageKind::SetupProgram},
      {"MZ alone", {'M', 'Z'}, PackageKind::SetupProgram},
      {"Windows Installer package", msi, PackageKind::WindowsInstaller},
      {"Debian package", ar("debian-binary   "), PackageKind::DebianPackage},
      {"Debian package, GNU ar name", ar("debian-binary/  "), PackageKind::DebianPackage},
      {"ar archive of another first member", ar("control.tar.xz  "), std::nullopt},
      {"ar archive with a longer first name", ar("debian-binary-x "), std::nullopt},
      {"ar magic alone", bytes_of("!<arch>\n"), std::nullopt},
      {"ar header cut short", bytes_of("!<arch>\ndebian-binary"), std::nullopt},
      {"PNG image", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, std::nullopt},
      {"central directory only", {'P', 'K', 1, 2}, std::nullopt},
      {"PK cut short", {'P', 'K', 3}, std::nullopt},
      {"Windows Installer header cut short", Bytes(msi.begin(), msi.begin() + 7), std::nullopt},
      {"one byte", {'M'}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto kind = package_kind(c.bytes);
    // The assertions come before the value or the error is read, since reading the one that is
    // absent is not allowed.
    if (c.kind) {
      ASSERT_TRUE(kind.has_value()) << kind.error();
      EXPECT_EQ(*kind, *c.kind);
    } else {
      ASSERT_FALSE(kind.has_value());
      // All refusals share one text, whether the bytes are unknown, cut short or missing.
      EXPECT_EQ(kind.error(), "invalid updater binary format");
    }
  }
}

TEST(InstallerCommandTest, SetupProgramHandsOverTheProcessArguments) {
  struct Case {
    std::vector<std::string> process_args;
    std::string parameters;
  };
  // The arguments follow /ARGS as they are. "a b" is not quoted, so in the joined string it can no
  // longer be told from two arguments.
  const std::vector<Case> cases = {
      {{"--autostart"}, "/P /R /UPDATE /ARGS --autostart"},
      {{}, "/P /R /UPDATE /ARGS"},
      {{"a b", "--x=1"}, "/P /R /UPDATE /ARGS a b --x=1"},  // unchanged for a setup program
  };
  for (const auto& c : cases) {
    const auto command = installer_command(PackageKind::SetupProgram, "/tmp/w/Tavrin-1.3.0-installer.exe",
                                           WindowsInstallMode::Passive, c.process_args, {});
    // A setup program is started directly, so the package file is itself the program.
    EXPECT_EQ(command.program, fs::path("/tmp/w/Tavrin-1.3.0-installer.exe"));
    EXPECT_EQ(join_parameters(command.args), c.parameters);
  }
}

TEST(InstallerCommandTest, ModesAndConfiguredArguments) {
  struct Case {
    WindowsInstallMode mode;
    std::string setup;
    std::string installer_package;
  };
  // The mode picks the leading switches, and BasicUi gives a setup program none. The order of the
  // arguments differs by kind: a setup program gets the process arguments and then the configured
  // ones, while msiexec gets the configured ones first and the process arguments inside
  // LAUNCHAPPARGS.
  const std::vector<Case> cases = {
      {WindowsInstallMode::Passive, "/P /R /UPDATE /ARGS --autostart --extra",
       "/i \"/w/p.msi\" /passive /promptrestart --extra AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"--autostart\""},
      {WindowsInstallMode::Quiet, "/S /R /UPDATE /ARGS --autostart --extra",
       "/i \"/w/p.msi\" /quiet /promptrestart --extra AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"--autostart\""},
      {WindowsInstallMode::BasicUi, "/UPDATE /ARGS --autostart --extra",
       "/i \"/w/p.msi\" /qb+ /promptrestart --extra AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"--autostart\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join_parameters(installer_command(PackageKind::SetupProgram, "/w/p.exe", c.mode, {"--autostart"},
                                                {"--extra"})
                                  .args),
              c.setup);
    EXPECT_EQ(join_parameters(installer_command(PackageKind::WindowsInstaller, "/w/p.msi", c.mode, {"--autostart"},
                                                {"--extra"})
                                  .args),
              c.installer_package);
  }
}

TEST(InstallerCommandTest, WindowsInstallerPackageRunsThroughMsiexec) {
  const char* saved = std::getenv("SYSTEMROOT");
  // Copies the value, because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;

  ::setenv("SYSTEMROOT", "C:\\Windows", 1);
  auto command = installer_command(PackageKind::WindowsInstaller, "/w/p.msi", WindowsInstallMode::Passive, {}, {});
  EXPECT_EQ(command.program.string(), "C:\\Windows\\System32\\msiexec.exe");
  // Without process arguments the property is still passed, with an empty value.
  EXPECT_EQ(command.args.back(), "LAUNCHAPPARGS=\"\"");

  ::setenv("SYSTEMROOT", "C:\\Wind\xff", 1);  // not text
  // A value that is not valid UTF-8 is treated like a missing one: the command falls back to the
  // bare program name.
  EXPECT_EQ(installer_command(PackageKind::WindowsInstaller, "/w/p.msi", WindowsInstallMode::Passive, {}, {})
                .program.string(),
            "msiexec.exe");

  ::unsetenv("SYSTEMROOT");
  EXPECT_EQ(installer_command(PackageKind::WindowsInstaller, "/w/p.msi", WindowsInstallMode::Passive, {}, {})
                .program.string(),
            "msiexec.exe");

  // If the variable was not set at the start, the unsetenv above has already restored that state.
  if (old) ::setenv("SYSTEMROOT", old->c_str(), 1);
}

TEST(InstallerCommandTest, EscapingInsideTheLaunchProperty) {
  struct Case {
    std::string argument;
    std::string escaped;
  };
  // The result ends up inside LAUNCHAPPARGS="...", so a quote that wraps an argument is written
  // twice and a quote within the argument four times. An empty argument, or one with a space or a
  // quote, gets wrapped. For the form --name=value only the value is wrapped, from the first "="
  // on. A single quote character gives 2 + 4 + 2 = 8 quotes.
  const std::vector<Case> cases = {
      {"", R"("""")"},
      {"--autostart", "--autostart"},
      {"C:\\path\\plain", "C:\\path\\plain"},
      {"a b", R"(""a b"")"},
      {"--x=a b", R"(--x=""a b"")"},
      {"--x=a=b c", R"(--x=""a=b c"")"},
      {"-x a", R"(""-x a"")"},                 // a dash without "=" is quoted whole
      {"x=a b", R"(""x=a b"")"},               // "=" without a leading dash too
      {R"(say "hi")", R"(""say """"hi"""""")"},
      {R"(--m="q")", R"(--m=""""""q"""""")"},
      {"\"", std::string(8, '"')},              // one quote: four quotes inside the outer pair
      {"\xff", "\xEF\xBF\xBD"},                // malformed text becomes the replacement character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(escape_installer_property_argument(c.argument), c.escaped);
  }
  const auto command = installer_command(PackageKind::WindowsInstaller, "/w/p.msi", WindowsInstallMode::Passive,
                                         {"a b", "--autostart", ""}, {});
  // Traced: the outer quote, ""a b"", a space, --autostart, a space, four quotes for the empty
  // argument, and the closing outer quote. That is why the text ends in five quotes.
  EXPECT_EQ(command.args.back(), R"(LAUNCHAPPARGS="""a b"" --autostart """"")");
}

TEST(InstallerCommandTest, DebianPackageThroughPkexecThenTheProgramAgain) {
  // The last set holds what a shell would change: a space, a command substitution, a lone quote
  // and an empty argument.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--autostart"}, {}, {"a b", "$(id)", "\"", ""}}) {
    const auto command = debian_package_command("/tmp/w/Tavrin-1.3.0-installer.deb", "/usr/bin/tavrin", args, "1.3.0");
    // pkexec is given by bare name and so is looked up on PATH, while apt-get is given by its full
    // path.
    EXPECT_EQ(command.program, fs::path("pkexec"));
    EXPECT_EQ(command.args,
              (std::vector<std::string>{"/usr/bin/apt-get", "install", "-y", "/tmp/w/Tavrin-1.3.0-installer.deb"}));
    EXPECT_EQ(command.then_program, fs::path("/usr/bin/tavrin"));
    EXPECT_EQ(command.then_args, args);  // each argument as it is: no shell reads them
    // The environment, not an extra argument, tells the restarted program which release was tried,
    // so its arguments stay exactly those it had.
    EXPECT_EQ(command.then_env, std::vector<std::string>{"TAVRIN_UPDATE_TRIED=1.3.0"});
  }
  // apt-get takes a file only by a path with a slash: a relative one is made absolute.
  const auto relative = debian_package_command("w/p.deb", "/usr/bin/tavrin", {}, "1.3.0");
  // The expected path rests on the current folder, which must not change between building the
  // command and this check.
  EXPECT_EQ(relative.args.back(), (fs::current_path() / "w/p.deb").string());
  // The Windows kinds start nothing after their installer.
  EXPECT_TRUE(installer_command(PackageKind::SetupProgram, "/w/p.exe", WindowsInstallMode::Passive, {}, {})
                  .then_program.empty());
}

TEST(JoinParametersTest, SingleSpacesBetweenArguments) {
  EXPECT_EQ(join_parameters({}), "");
  EXPECT_EQ(join_parameters({"/P"}), "/P");
  // Empty arguments keep their place: three arguments always have two separators, here one on each
  // side of "a".
  EXPECT_EQ(join_parameters({"", "a", ""}), " a ");
}

TEST(ZipArchiveTest, EntryNamesThatLeaveTheFolder) {
  struct Case {
    std::string name;
    bool safe;
  };
  // Both slashes separate parts, whatever the platform. A part is refused only when it is exactly
  // "..", so "..a" and "b.." pass. "bin/.." is refused although it leads no further than the
  // folder itself. Absolute names, a drive prefix and the empty name are refused too.
  const std::vector<Case> cases = {
      {"setup.exe", true},         {"bin/setup.exe", true},       {"a/./b", true},
      {"..a/b..", true},           {"../setup.exe", false},       {"bin/../../x", false},
      {"..", false},               {"bin/..", false},             {"/etc/passwd", false},
      {"\\evil.exe", false},       {"..\\evil.exe", false},       {"bin\\..\\..\\evil.exe", false},
      {"C:/Windows/evil.exe", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zip_entry_name_is_safe(c.name), c.safe);
  }
}

TEST(ZipArchiveTest, ExtractsFilesAndFolders) {
  TempDir dir;
  // A name ending in a slash is a folder entry and has no contents.
  const Bytes archive = make_zip({{"docs/", ""}, {"docs/readme.txt", "read me"}, {"setup.exe", "MZ setup"}});
  ASSERT_TRUE(extract_zip(archive, dir.path()).has_value());
  EXPECT_EQ(read_text(dir / "docs/readme.txt"), "read me");
  EXPECT_EQ(read_text(dir / "setup.exe"), "MZ setup");
}

TEST(ZipArchiveTest, RefusesEscapingEntriesBeforeWritingAnything) {
  for (const std::string bad : {"../escaped.exe", "/tmp/absolute.exe", "sub/../../escaped.exe"}) {
    SCOPED_TRACE(bad);
    TempDir parent;
    // The work folder lies inside another temporary folder, so a file that climbs out by one level
    // lands where the test can look for it.
    const fs::path folder = parent / "work";
    fs::create_directory(folder);
    // The harmless entry comes first. If names were checked one by one during extraction,
    // first.txt would already exist when the bad name is met, and the folder would not be empty.
    const Bytes archive = make_zip({{"first.txt", "first"}, {bad, "MZ evil"}});
    const auto extracted = extract_zip(archive, folder);
    ASSERT_FALSE(extracted.has_value());
    EXPECT_TRUE(extracted.error().starts_with("zip archive error: ")) << extracted.error();
    // The message names the entry that was refused.
    EXPECT_NE(extracted.error().find(bad), std::string::npos);
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_FALSE(fs::exists(parent / "escaped.exe"));
  }
}

// The sizes of the regular files under the folder, all together.
std::uintmax_t bytes_under(const fs::path& folder) {
  // Counts what is really on disk, independent of what the extraction reports.
  std::uintmax_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

TEST(ZipArchiveTest, ExtractedBytesAreBoundedWhileWriting) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::uint64_t bound;
    bool fits;
  };
  // The bound is inclusive and applies to the whole archive: 1,000 bytes pass and 1,001 do not,
  // and two entries of 600 fail together though each would fit alone. Folders and empty files cost
  // nothing, so they pass even a bound of 0.
  const std::vector<Case> cases = {
      {"one entry at the bound", {{"setup.exe", std::string(1000, 'x')}}, 1000, true},
      {"one entry a byte over", {{"setup.exe", std::string(1001, 'x')}}, 1000, false},
      {"entries together at the bound", {{"a.txt", std::string(500, 'a')}, {"setup.exe", std::string(500, 'x')}},
       1000, true},
      {"entries together over", {{"a.txt", std::string(600, 'a')}, {"setup.exe", std::string(600, 'x')}}, 1000,
       false},
      {"large entries far over", {{"setup.exe", std::string(300000, 'x')}}, 1000, false},
      {"folders and empty files under a bound of 0", {{"docs/", ""}, {"empty.exe", ""}}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto extracted = extract_zip(make_zip(c.entries), dir.path(), c.bound);
    EXPECT_EQ(extracted.has_value(), c.fits) << (extracted ? "" : extracted.error());
    if (!extracted) {
      EXPECT_EQ(extracted.error(), fmt::format("zip archive error: the extracted contents exceed {} bytes", c.bound));
    }
    // Holds for refused archives as well: a failed extraction may leave files behind, but not more
    // bytes than the bound.
    EXPECT_LE(bytes_under(dir.path()), c.bound);
  }
  // 2 GiB, or 2,147,483,648 bytes. The operand is widened first because the result does not fit a
  // 32-bit int.
  EXPECT_EQ(kMaxExtractedBytes, std::uint64_t(2) << 30);
}

// Sizes in the archive's headers say 10 bytes; the entry holds 300,000.
TEST(ZipArchiveTest, HeadersThatUnderstateTheSizeDoNotMoveTheBound) {
  Bytes archive = make_zip({{"setup.exe", std::string(300000, 'x')}});
  // Finds a header by its signature and overwrites the 4-byte size at the given distance from it.
  // Signature and size are copied in the machine's byte order, which matches the archive's on a
  // little-endian machine.
  const auto patch_size = [&](std::uint32_t signature, std::size_t size_offset) {
    int patched = 0;
    // The limit keeps the whole size field inside the archive, for reading the signature and for
    // writing the new size.
    for (std::size_t i = 0; i + size_offset + 4 <= archive.size(); ++i) {
      std::uint32_t at = 0;
      // Copied rather than read through a pointer, since a header may start at any byte and need
      // not be aligned.
      std::memcpy(&at, archive.data() + i, 4);
      if (at != signature) continue;
      const std::uint32_t small = 10;
      std::memcpy(archive.data() + i + size_offset, &small, 4);
      ++patched;
    }
    // Exactly one match shows that the header was found and that no other bytes were mistaken for
    // it.
    EXPECT_EQ(patched, 1);
  };
  patch_size(0x04034b50, 22);  // local file header: uncompressed size
  patch_size(0x02014b50, 24);  // central directory: uncompressed size
  TempDir dir;
  const auto extracted = extract_zip(archive, dir.path(), 1000);
  ASSERT_FALSE(extracted.has_value());
  // Only the prefix is checked: the bound or the reader's own complaint about the false size may
  // end the extraction first.
  EXPECT_TRUE(extracted.error().starts_with("zip archive error: ")) << extracted.error();
  EXPECT_LE(bytes_under(dir.path()), 1000u);
}

TEST(ZipArchiveTest, DamagedArchiveIsTheReadersError) {
  TempDir dir;
  Bytes archive = make_zip({{"setup.exe", std::string(4096, 'x')}});
  // The end record stands at the very end of a ZIP archive, so halving the file always removes it.
  archive.resize(archive.size() / 2);
  const auto extracted = extract_zip(archive, dir.path());
  ASSERT_FALSE(extracted.has_value());
  EXPECT_TRUE(extracted.error().starts_with("zip archive error: ")) << extracted.error();
}

// An archive with no entries extracts nothing, though libarchive refuses one
// whose end record is its first byte.
TEST(ZipArchiveTest, ArchivesWithoutEntriesExtractNothing) {
  // The smallest ZIP archive: a 4-byte signature and 18 zero bytes, among them the entry counts.
  const Bytes end_record{'P', 'K', 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes with_comment = end_record;
  // The comment's length is a two-byte little-endian field at offset 20, and 5 is the length of
  // "notes". The two must agree for the record to end where the file ends.
  with_comment[20] = 5;
  for (char c : std::string("notes")) with_comment.push_back(static_cast<std::uint8_t>(c));
  struct Case {
    const char* name;
    Bytes archive;
  };
  // Empty input also counts as an archive without entries here, whereas package_kind refuses it.
  const std::vector<Case> cases = {
      {"written by zipfile", make_zip({})},
      {"the end record alone", end_record},
      {"the end record and a comment", with_comment},
      {"no bytes", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto extracted = extract_zip(c.archive, dir.path());
    EXPECT_TRUE(extracted.has_value()) << (extracted ? "" : extracted.error());
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

// Streams of other formats, even holding a ZIP archive, and a ZIP archive cut
// short are refused before anything is written.
TEST(ZipArchiveTest, OnlyWholeZipArchivesAreRead) {
  TempDir sources;
  const Bytes zip = make_zip({{"setup.exe", "MZ setup"}});
  write_bytes(sources / "setup.exe", bytes_of("MZ setup"));
  write_bytes(sources / "release.zip", zip);
  // Runs a tool with its output going to a file and returns the bytes of that file. The calls
  // share one file name, so each result is read before the next tool runs.
  const auto made_by = [&](std::vector<std::string> argv) {
    const auto out = sources / "made";
    // An EXPECT, because a fatal assertion returns without a value and this lambda must return
    // one.
    EXPECT_EQ(run_program(argv, out), 0) << argv[0];
    return read_bytes(out);
  };
  struct Case {
    const char* name;
    Bytes archive;
  };
  const std::vector<Case> cases = {
      {"tar archive", made_by({"tar", "-C", sources.path().string(), "-cf", "-", "setup.exe"})},
      {"tar archive holding a ZIP archive", made_by({"tar", "-C", sources.path().string(), "-cf", "-", "release.zip"})},
      {"gzip stream of a ZIP archive", made_by({"gzip", "-c", (sources / "release.zip").string()})},
      {"ZIP archive without its last byte", Bytes(zip.begin(), zip.end() - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty input extracts without an error, so a tool that produced nothing is reported here and
    // not as a fault of the extraction.
    ASSERT_FALSE(c.archive.empty());
    TempDir dir;
    const auto extracted = extract_zip(c.archive, dir.path());
    ASSERT_FALSE(extracted.has_value());
    EXPECT_TRUE(extracted.error().starts_with("zip archive error: ")) << extracted.error();
    // Refusing is not enough: the folder must be untouched, even for a ZIP archive that lacks only
    // its last byte.
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

// Written into a pipe, an entry's sizes follow its data. Its data here holds
// what looks like that record, right for the bytes before it: a reader that
// went by the local headers alone would end the entry there.
TEST(ZipArchiveTest, EntriesWhoseSizesFollowTheirData) {
  // These 13 bytes are what a misled reader would take for the whole entry.
  const std::string head = "MZ first part";
  const auto crc32 = [](std::string_view bytes) {
    // The usual CRC-32 of ZIP: start with all bits set, take the bytes low bit first, and invert
    // the result at the end.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
      crc ^= byte;
      // Subtracting the low bit from zero gives all ones or zero, so the polynomial is applied
      // only when the bit shifted out was set.
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
  };
  // Signature, CRC-32, compressed and uncompressed size, little-endian.
  const std::uint32_t fields[] = {0x08074b50, crc32(head), static_cast<std::uint32_t>(head.size()),
                                  static_cast<std::uint32_t>(head.size())};
  // The four fields are taken as raw memory, 16 bytes in all, which gives the little-endian layout
  // on a little-endian machine.
  const std::string record(reinterpret_cast<const char*>(fields), sizeof fields);
  const std::string setup = head + record + "rest of the setup program";
  // The last argument asks make_zip for the form in which the sizes follow the data.
  const Bytes archive = make_zip({{"docs/", ""}, {"setup.exe", setup}, {"docs/readme.txt", "read me"}}, true);
  TempDir dir;
  const auto extracted = extract_zip(archive, dir.path());
  ASSERT_TRUE(extracted.has_value()) << extracted.error();
  // Comparing the whole text catches an entry that ended early at the false record, which would
  // hold only the first 13 bytes.
  EXPECT_EQ(read_text(dir / "setup.exe"), setup);
  EXPECT_EQ(read_text(dir / "docs/readme.txt"), "read me");
}

// Names are the archive's UTF-8 even in the C locale, which a program runs in
// until it sets another.
TEST(ZipArchiveTest, NamesAreUtf8InAnyLocale) {
  // Names outside ASCII, one in Cyrillic and one with an accent, which the C locale alone cannot
  // be relied on to convert.
  const std::string setup = "Установка Tavrin.exe";
  const std::string readme = "docs/lisez-moi é.txt";
  const Bytes archive = make_zip({{setup, "MZ"}, {readme, "lu"}});
  const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  ASSERT_NE(c_locale, locale_t(0));
  // uselocale changes only the calling thread, and it returns the locale to put back.
  const locale_t previous = uselocale(c_locale);
  TempDir dir;
  const auto extracted = extract_zip(archive, dir.path());
  // Restored before the assertions, so that a failing one cannot leave the thread in the C locale,
  // and before the locale is freed, since one still in use must not be freed.
  uselocale(previous);
  freelocale(c_locale);
  ASSERT_TRUE(extracted.has_value()) << extracted.error();
  EXPECT_EQ(read_text(dir / setup), "MZ");
  EXPECT_EQ(read_text(dir / readme), "lu");
}

TEST(ZipArchiveTest, EncryptedEntryIsTheReadersError) {
  TempDir sources;
  write_bytes(sources / "setup.exe", bytes_of("MZ secret setup"));
  const auto archive_file = sources / "release.zip";
  // With -j the entry is stored as plain setup.exe, without the path of the temporary folder.
  ASSERT_EQ(run_program({"zip", "-q", "-j", "-P", "password", archive_file.string(), (sources / "setup.exe").string()}),
            0);
  TempDir dir;
  const auto extracted = extract_zip(read_bytes(archive_file), dir.path());
  ASSERT_FALSE(extracted.has_value());
  EXPECT_TRUE(extracted.error().starts_with("zip archive error: ")) << extracted.error();
  // Checks bytes and not an empty folder, so an empty file left behind would be accepted.
  EXPECT_EQ(bytes_under(dir.path()), 0u);
}

// Link entries, as the zip tool stores links, make no link: nothing lands
// where a link points, in the folder's parent or elsewhere.
TEST(ZipArchiveTest, LinkEntriesMakeNoLinks) {
  TempDir sources;
  fs::create_directory(sources / "release");
  // Lies beside the release folder, where the link "up" leads, so that zip finds a real file under
  // up/x.txt.
  write_bytes(sources / "x.txt", bytes_of("beside the folder"));
  // Both links point out of their folder, one at a folder and one at a file that does not exist.
  // The option -y makes zip store them as links instead of following them.
  fs::create_symlink("..", sources / "release" / "up");
  fs::create_symlink("../outside.txt", sources / "release" / "outside");
  const auto archive_file = sources / "release.zip";
  // The link first, then a file through it.
  ASSERT_EQ(run_program({"sh", "-c", "cd \"$0\" && zip -q -y \"$1\" outside up up/x.txt",
                         (sources / "release").string(), archive_file.string()}),
            0);
  const Bytes archive = read_bytes(archive_file);

  TempDir parent;
  // Extracted one level down, so that following "up" or "outside" would write into the parent,
  // which the test can search.
  const fs::path folder = parent / "work";
  fs::create_directory(folder);
  (void)extract_zip(archive, folder);
  // The result of the extraction is ignored: refusing the archive and passing over the links are
  // both fine, and only what is on disk counts. The walk starts at the parent and does not follow
  // links to folders.
  for (const auto& entry : fs::recursive_directory_iterator(parent.path())) {
    EXPECT_FALSE(entry.is_symlink()) << entry.path();
  }
  // This is where up/x.txt would land if "up" had become a real link.
  EXPECT_FALSE(fs::exists(parent / "x.txt"));
  EXPECT_FALSE(fs::exists(parent / "outside.txt"));
}

}  // namespace
}  // namespace tavrin::test
