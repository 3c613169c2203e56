// The page's files: only plain names inside the web folder are served, each
// with its content type; nothing above the folder or behind a link out of it.
#include "GmWeb/Static.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using boost::beast::http::status;

// Gives each test its own temporary tree with a Web folder to serve and a Config folder beside it
// that must stay out of reach.
class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array, because mkdtemp replaces the X characters in place; root is copied
    // only afterwards.
    char tmpl[] = "/tmp/vantor-static-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    root = tmpl;
    fs::create_directories(root + "/Web/proto");
    fs::create_directories(root + "/Config");
    std::ofstream(root + "/Web/index.html") << "<html>page</html>";
    std::ofstream(root + "/Web/play.js") << "js";
    std::ofstream(root + "/Web/proto/Message.proto") << "proto";
    std::ofstream(root + "/Web/.hidden.js") << "hidden";
    std::ofstream(root + "/Web/notes.txt") << "notes";
    // Both files outside the web folder contain the word that the refusal test searches for in
    // replies.
    std::ofstream(root + "/Config/dev.conf") << "secret";
    std::ofstream(root + "/Config/outside.css") << "secret";
    // One link leads to a single file and the next to a whole directory, so both ways out of the
    // folder are tried.
    fs::create_symlink(root + "/Config/dev.conf", root + "/Web/leak.css");
    fs::create_directory_symlink(root + "/Config", root + "/Web/conf");
  }
  // Removes the links themselves and does not follow them.
  void TearDown() override { fs::remove_all(root); }
  GmWeb::RouteReply get(const std::string& path) const { return GmWeb::ServeStatic(path, root + "/Web"); }
  std::string root;
};

// With or without the final slash, /play yields index.html.
TEST_F(StaticFiles, ServesFilesOfTheFolderWithTheirTypes) {
  struct Case {
    const char* path;
    const char* type;
    const char* body;
  };
  for (const Case& c : {Case{"/play", "text/html; charset=utf-8", "<html>page</html>"},
                        Case{"/play/", "text/html; charset=utf-8", "<html>page</html>"},
                        Case{"/play/play.js", "text/javascript; charset=utf-8", "js"},
                        Case{"/play/proto/Message.proto", "text/plain; charset=utf-8", "proto"}}) {
    GmWeb::RouteReply r = get(c.path);
    EXPECT_EQ(r.status, status::ok) << c.path;
    EXPECT_EQ(r.contentType, c.type) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

// Existing but refused files get the same 404 as a missing one. The paths cover plain and
// percent-encoded parent steps, a dot file, both links, an unserved type, a doubled slash, a bare
// directory, and /playground, which merely begins like /play.
TEST_F(StaticFiles, RefusesEverythingElse) {
  for (const char* path :
       {"/play/../Config/dev.conf", "/play/proto/../../Config/dev.conf", "/play/%2e%2e/Config/dev.conf",
        "/play/.hidden.js", "/play/leak.css", "/play/conf/outside.css", "/play/notes.txt", "/play/missing.js",
        "/play//play.js", "/play/proto/", "/playground", "/dev/game/configReload"}) {
    GmWeb::RouteReply r = get(path);
    EXPECT_EQ(r.status, status::not_found) << path;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << path;
  }
}

}  // namespace
