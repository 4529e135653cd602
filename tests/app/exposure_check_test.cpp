#include "app/exposure_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app_test_support.h"
#include "support/temp_dir.h"

namespace vt {
namespace {

// A published folder with a bit of everything a careless publisher leaves
// in one: a git checkout's .git, a .env, a key, a password database, links
// out of it and inside it, programs, the server's own settings.
class ExposureTest : public ::testing::Test {
 protected:
  ExposureTest() {
    root_ = dir_.Path() + "/pub";
    dir_.WriteFile("pub/index.html", "0123456789");  // 10 bytes
    dir_.WriteFile("pub/.git/config", "[core]");     // hidden
    dir_.WriteFile("pub/.git/objects/ab", "x");
    dir_.WriteFile("pub/app/.env", "KEY=1");  // hidden and secret
    dir_.WriteFile("pub/keys/server.key", "-----BEGIN PRIVATE KEY-----\n");
    dir_.WriteFile("pub/keys/public.key", "-----BEGIN PUBLIC KEY-----\n");  // no secret
    dir_.WriteFile("pub/backup/id_rsa", "key");
    dir_.WriteFile("pub/Passwords.KDBX", "db");
    dir_.WriteFile("pub/credentials.json", "{}");
    Executable(dir_.WriteFile("pub/cgi/run.exe", "#!/bin/sh\n"));
    dir_.WriteFile("pub/cgi/plain.exe", "not executable");
    dir_.WriteFile("pub/vtWebServer.ini", "[WebServer]");  // never served
    dir_.WriteFile("outside/data.txt", "outside");
    std::filesystem::create_symlink(dir_.Path() + "/outside", root_ + "/out");
    std::filesystem::create_symlink(root_ + "/index.html", root_ + "/again.html");  // inside: one more file
    std::filesystem::create_symlink(root_, root_ + "/loop");  // inside: not walked twice
    std::filesystem::create_symlink(root_ + "/missing", root_ + "/broken");
  }

  static void Executable(const std::string& path) { ::chmod(path.c_str(), 0755); }

  TExposureOptions Options() const {
    TExposureOptions options;
    options.PubDir = root_;
    options.NeverServed = {root_ + "/vtWebServer.ini"};
    options.HomeDir = dir_.Path() + "/home";
    return options;
  }

  test::TempDir dir_;
  std::string root_;
};

TEST_F(ExposureTest, ReportsWhatTheFolderGivesAway) {
  const struct {
    bool serve_hidden;
    bool cgi;
    std::uint64_t files;
    const char* hidden;  // HiddenServed
    const char* secrets;
    const char* programs;
  } cases[] = {
      {false, true, 9, "", "Passwords.KDBX, backup/id_rsa, credentials.json, keys/server.key", "cgi/run.exe"},
      {false, false, 9, "", "Passwords.KDBX, backup/id_rsa, credentials.json, keys/server.key", ""},
      {true, true, 12, ".git/, app/.env",
       "Passwords.KDBX, app/.env, backup/id_rsa, credentials.json, keys/server.key", "cgi/run.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.serve_hidden ? "hidden" : "no hidden") + (c.cgi ? ", cgi" : ""));
    TExposureOptions options = Options();
    options.ServeHidden = c.serve_hidden;
    options.ExecCGI = c.cgi;
    const TExposureReport report = CheckExposure(options);
    EXPECT_EQ("", report.Problem);
    EXPECT_EQ("", report.StoppedAt);
    // Readable: index.html and again.html (a second name for it), the two
    // keys, id_rsa, the database, credentials.json, both .exe files; not
    // the settings, nor out/data.txt behind the link that leads out.
    EXPECT_EQ(c.files, report.Files);
    EXPECT_EQ(c.hidden, report.HiddenServed.Text());
    EXPECT_EQ(c.serve_hidden ? 0u : 2u, report.HiddenKept);
    EXPECT_EQ("out -> " + dir_.Path() + "/outside", report.OutsideLinks.Text());
    EXPECT_EQ(c.secrets, report.Secrets.Text());
    EXPECT_EQ(c.programs, report.Programs.Text());
    EXPECT_FALSE(report.WholeHome);
    EXPECT_TRUE(report.Warns());
  }

  const std::vector<std::string> details = CheckExposure(Options()).Details();
  ASSERT_FALSE(details.empty());
  EXPECT_EQ(
      "Anyone who can reach this computer can read 9 files (106 bytes); warning: 4 secret-looking files, 1 "
      "link "
      "out of the folder, 1 program run on request",
      details.front());
  EXPECT_NE(std::find(details.begin(), details.end(),
                      "2 hidden files and folders are not served (ServeHiddenFiles is off)."),
            details.end());
}

TEST_F(ExposureTest, BoundsHomeAndFoldersThatAreNotThere) {
  TExposureOptions options = Options();
  options.EntryLimit = 3;
  TExposureReport report = CheckExposure(options);
  EXPECT_EQ("3 entries", report.StoppedAt);
  EXPECT_EQ(3u, report.Entries);
  EXPECT_NE(std::string::npos, report.Summary().find("can read at least"));

  options = Options();
  options.TimeLimit = std::chrono::milliseconds(0);
  for (int i = 0; i < 300; ++i) dir_.WriteFile("pub/many/" + std::to_string(i), "");
  EXPECT_EQ("0 ms", CheckExposure(options).StoppedAt);

  const std::atomic<bool> cancel{true};
  options = Options();
  options.Cancel = &cancel;
  EXPECT_EQ("cancelled", CheckExposure(options).StoppedAt);

  options = Options();
  options.HomeDir = root_;
  EXPECT_TRUE(CheckExposure(options).WholeHome);
  options.HomeDir = root_ + "/app";
  EXPECT_TRUE(CheckExposure(options).WholeHome) << "a folder holding the home folder";
  options.PubDir = "/";
  options.EntryLimit = 10;
  report = CheckExposure(options);
  EXPECT_TRUE(report.WholeFileSystem);
  EXPECT_TRUE(report.Warns());

  options.PubDir = dir_.Path() + "/none";
  report = CheckExposure(options);
  EXPECT_NE(std::string::npos, report.Problem.find("cannot be checked")) << report.Problem;
  EXPECT_TRUE(report.Warns());

  options.PubDir = dir_.Path() + "/outside";
  report = CheckExposure(options);
  EXPECT_FALSE(report.Warns());
  EXPECT_EQ("Anyone who can reach this computer can read 1 file (7 bytes); nothing to warn about",
            report.Summary());
}

// veltrana-webserver --check: the report on standard output, 0 or 1.
TEST(ExposureCommand, PrintsTheReportAndSaysWhetherItWarns) {
  test::ServerProgram program;
  program.WriteRootFile("index.html", "home");
  program.WriteSettings("ListenOn=local\n");
  const std::string command = "XDG_CONFIG_HOME=" + program.ConfigDir() + " " VT_PROGRAM_FILE " --check";
  const auto run = [](const std::string& line, int& status) {
    FILE* pipe = ::popen(line.c_str(), "r");
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    status = WEXITSTATUS(::pclose(pipe));
    return out;
  };
  int status = -1;
  EXPECT_EQ(
      "Only this computer can read 1 file (4 bytes); nothing to warn about\nPublished folder: " +
          program.Root() + "\nVisitors see " + program.Root() +
          "/index.html.\nVisitors cannot upload files.\nHTTP only: nothing leaves this computer.\nNothing "
          "to warn about.\n",
      run(command, status));
  EXPECT_EQ(0, status);
  program.WriteRootFile("deploy/id_ed25519", "key");
  const std::string out = run(command + " " + program.Root() + "/deploy", status);
  EXPECT_EQ(0u, out.find("Only this computer can read 1 file (3 bytes); warning: 1 secret-looking file\n"))
      << out;
  EXPECT_EQ(1, status);
}

}  // namespace
}  // namespace vt
