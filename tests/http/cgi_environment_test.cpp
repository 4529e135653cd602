#include "http/cgi_environment.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "http/message.h"
#include "support/temp_dir.h"

namespace vt {
namespace {

std::unique_ptr<ThttpRequest> ParseRequest(const std::string& head) {
  auto request = std::make_unique<ThttpRequest>();
  request->SetHeaderText(head);
  return request;
}

TCGIConnectionInfo SampleInfo() {
  TCGIConnectionInfo info;
  info.remote_addr = "127.0.0.1";
  info.remote_host = "localhost";
  info.remote_port = "50123";
  info.server_port = "8080";
  info.server_name = "workstation";
  info.server_software = "Veltrana";
  return info;
}

std::map<std::string, std::string> AsMap(const std::vector<std::string>& list) {
  std::map<std::string, std::string> result;
  for (const std::string& line : list) {
    const std::size_t equals = line.find('=');
    EXPECT_NE(std::string::npos, equals) << line;
    EXPECT_TRUE(result.emplace(line.substr(0, equals), line.substr(equals + 1)).second) << "twice: " << line;
  }
  return result;
}

TEST(CGIEnvironment, RequestWithQueryAndCredentials) {
  test::TempDir dir;
  const std::string script = dir.WriteFile("cgi/env.exe", "#!/bin/sh\n");
  // "user:pass word" in Base64.
  auto request = ParseRequest(
      "GET /cgi/env.exe?a=1&x=a+b HTTP/1.1\r\nHost: example.test:8080\r\nUser-Agent: probe/1\r\n"
      "Authorization: Basic dXNlcjpwYXNzIHdvcmQ=\r\nCookie: c=1\r\n");
  std::vector<std::string> list;
  BuildCGIEnvironment(list, *request, SampleInfo(), dir.Path(), script);
  auto env = AsMap(list);

  EXPECT_EQ("CGI/1.1", env["GATEWAY_INTERFACE"]);
  EXPECT_EQ("GET", env["REQUEST_METHOD"]);
  EXPECT_EQ("/cgi/env.exe", env["REQUEST_URI"]);
  EXPECT_EQ("/cgi/env.exe", env["DOCUMENT_URI"]);
  EXPECT_EQ("/cgi/env.exe", env["SCRIPT_NAME"]);
  EXPECT_EQ("a=1&x=a+b", env["QUERY_STRING"]);  // as sent: the program decodes it
  EXPECT_EQ(dir.Path(), env["DOCUMENT_ROOT"]);
  EXPECT_EQ("env.exe", env["DOCUMENT_NAME"]);
  EXPECT_EQ(script, env["SCRIPT_FILENAME"]);
  EXPECT_EQ("0", env["CONTENT_LENGTH"]);
  EXPECT_EQ("probe/1", env["HTTP_USER_AGENT"]);
  EXPECT_EQ("example.test:8080", env["HTTP_HOST"]);
  EXPECT_EQ("c=1", env["HTTP_COOKIE"]);
  EXPECT_EQ("127.0.0.1", env["REMOTE_ADDR"]);
  EXPECT_EQ("localhost", env["REMOTE_HOST"]);
  EXPECT_EQ("50123", env["REMOTE_PORT"]);
  EXPECT_EQ("8080", env["SERVER_PORT"]);
  EXPECT_EQ("workstation", env["SERVER_NAME"]);
  EXPECT_EQ("workstation", env["SERVER_ADDR"]);
  EXPECT_EQ("Veltrana", env["SERVER_SOFTWARE"]);
  EXPECT_EQ("HTTP/1.1", env["SERVER_PROTOCOL"]);
  EXPECT_EQ("user", env["USER_NAME"]);
  EXPECT_EQ("pass word", env["USER_PASSWORD"]);
  EXPECT_EQ("Basic", env["AUTH_TYPE"]);
  const std::regex date(R"([A-Z][a-z]+, [1-9]\d?, \d{4})");
  EXPECT_TRUE(std::regex_match(env["DATE_LOCAL"], date)) << env["DATE_LOCAL"];
  EXPECT_TRUE(std::regex_match(env["DATE_GMT"], date)) << env["DATE_GMT"];
  EXPECT_TRUE(std::regex_match(env["LAST_MODIFIED"], date)) << env["LAST_MODIFIED"];
  // Never present: nothing to say.
  for (const char* absent :
       {"PATH_INFO", "PATH_TRANSLATED", "HTTPS", "REMOTE_IDENT", "REMOTE_USER", "SERVER_ADMIN",
        "CONTENT_TYPE", "HTTP_REFERER", "HTTP_ACCEPT", "HTTP_PRAGMA", "HTTP_IF_MODIFIED_SINCE"}) {
    EXPECT_EQ(0u, env.count(absent)) << absent;
  }
}

TEST(CGIEnvironment, WithoutQueryOrCredentialsThoseVariablesAreAbsent) {
  auto request = ParseRequest("POST /run.exe HTTP/1.0\r\nContent-Length: 12\r\nContent-Type: text/plain\r\n");
  std::vector<std::string> list = {"PATH_INFO=/old", "path=/usr/bin", "query_string=stale", "HOME=/root"};
  BuildCGIEnvironment(list, *request, SampleInfo(), "/srv", "/srv/missing.exe");
  auto env = AsMap(list);
  EXPECT_EQ(0u, env.count("PATH_INFO"));     // deleted
  EXPECT_EQ(0u, env.count("query_string"));  // same name in another case: deleted
  EXPECT_EQ("/usr/bin", env["path"]);        // another name: kept
  EXPECT_EQ("/root", env["HOME"]);
  EXPECT_EQ(0u, env.count("USER_NAME"));
  EXPECT_EQ(0u, env.count("AUTH_TYPE"));
  EXPECT_EQ(0u, env.count("LAST_MODIFIED"));  // no such file
  EXPECT_EQ("12", env["CONTENT_LENGTH"]);
  EXPECT_EQ("text/plain", env["CONTENT_TYPE"]);
  EXPECT_EQ("HTTP/1.0", env["SERVER_PROTOCOL"]);
  EXPECT_EQ("POST", env["REQUEST_METHOD"]);
}

TEST(CGIEnvironment, SetValueReplacesInPlaceAndEmptyDeletes) {
  std::vector<std::string> list = {"A=1", "b=2", "C=3"};
  TStringListSetValue(list, "B", "two");
  TStringListSetValue(list, "D", "4");
  TStringListSetValue(list, "a", "");
  EXPECT_EQ((std::vector<std::string>{"B=two", "C=3", "D=4"}), list);
}

TEST(CGIEnvironment, DatesSpellTheMonth) {
  EXPECT_EQ("December, 6, 2026", FormatCGIDate(EncodeDate(2026, 12, 6) + 0.75));
  EXPECT_EQ("January, 1, 2000", FormatCGIDate(EncodeDate(2000, 1, 1)));
}

}  // namespace
}  // namespace vt

namespace vt {
namespace {

TEST(CGIEnvironment, PathInfoEndsTheScriptNameAndMapsBelowTheRoot) {
  const struct {
    const char* target;
    const char* path_info;
    const char* script_name;
    const char* path_info_var;  // "" : absent
    const char* translated;     // below the root; "" : absent
  } cases[] = {
      {"/cgi/git.exe/demo.git/info/refs", "/demo.git/info/refs", "/cgi/git.exe", "/demo.git/info/refs",
       "/demo.git/info/refs"},
      {"/cgi/app.exe/a%20b/", "/a b/", "/cgi/app.exe", "/a b/", "/a b/"},  // decoded, as the path
      {"/cgi/app.exe/", "/", "/cgi/app.exe", "/", "/"},
      {"/cgi/app.exe/x/../y", "/x/../y", "/cgi/app.exe", "/x/../y", "/y"},
      {"/cgi/app.exe/../../etc/passwd", "/../../etc/passwd", "/cgi/app.exe", "/../../etc/passwd", ""},
      {"/cgi/app.exe", "", "/cgi/app.exe", "", ""},
  };
  for (const auto& c : cases) {
    auto request = ParseRequest(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: h\r\n");
    std::vector<std::string> list;
    BuildCGIEnvironment(list, *request, SampleInfo(), "/srv/www", "/srv/www/cgi/app.exe", c.path_info);
    auto env = AsMap(list);
    EXPECT_EQ(c.script_name, env["SCRIPT_NAME"]) << c.target;
    EXPECT_EQ(c.path_info_var, env["PATH_INFO"]) << c.target;
    EXPECT_EQ(*c.translated ? std::string("/srv/www") + c.translated : std::string(), env["PATH_TRANSLATED"])
        << c.target;
    EXPECT_EQ(request->URI, env["REQUEST_URI"]) << "the whole path: " << c.target;
  }
  EXPECT_EQ("/srv/www/x", PathTranslated("/srv/www/", "/x")) << "one separator";
  EXPECT_EQ("/srv/www/x/y", PathTranslated("/srv/www", "\\x\\y")) << "either separator";
}

}  // namespace
}  // namespace vt
