// Hostile paths and files against the running service: traversal and
// absolute paths in input files and outputs, links and FIFOs that a
// command leaves in its outputs, and line breaks in status and header
// texts of an alias.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/attack_testutil.h"
#include "tests/service_testutil.h"

namespace korvane::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The API key granted to ann in users.yaml, and the text of a file that lies outside every run
// directory. No answer may ever contain that text.
constexpr char kKey[] = "PathKey-31c9";
constexpr char kSecret[] = "TOPSECRET-0a7c";

// Builds the YAML for an inline process alias that takes parameter x and a run_dir whose validator
// '^$' accepts only an empty value. The command sits inside single YAML quotes, so the commands
// passed here contain no single quote.
std::string process(const std::string& name, const std::string& command,
                    const std::string& rest) {
  return name + ":\n  type: process\n  mode: inline\n" +
         "  parameters:\n    x: {}\n    run_dir: {validator: '^$'}\n" +
         "  command: '" + command + "'\n" + "  timeout: 20\n" + rest;
}

// Adds an output block that answers with one file. Source and content type go into double-quoted
// YAML, so the \\r\\n escapes in the crlf aliases reach the service as real CR and LF characters.
std::string single(const std::string& source,
                   const std::string& content_type = "text/plain") {
  return "  output:\n    single_value:\n      source: \"" + source +
         "\"\n      content-type: \"" + content_type + "\"\n";
}

// All tests in the suite share one service. SetUpTestSuite writes the alias and user files before
// starting it, and TearDownTestSuite frees the objects in the reverse order.
class AttackPathsE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ = new ServiceDir();
    // An absolute path, so the symbolic links planted by the plant alias resolve to the secret
    // from any folder.
    secret_ = new std::string(s_->dir.write("secret.txt", kSecret));
    const std::string& secret = *secret_;
    // infile plants a file at {x} and returns it. outfile, outdir and outmk return the file, the
    // folder, or a file under the folder named by {x}. plant leaves links and FIFOs among its
    // outputs. crlf and crlf0 carry line breaks in their status text and content type.
    std::string aliases =
        process("infile", "true",
                "  files:\n    - location: \"{x}\"\n      content: planted\n" +
                    single("{x}")) +
        process("outfile", "true", single("{x}")) +
        process("outdir", "true", single("{x}/")) +
        process("outmk", "true", single("{x}/made.txt")) +
        process(
            "plant",
            "cd {run_dir} && mkdir -p out/sub && printf real > out/real.txt && "
            "ln -s " +
                secret +
                " out/link && "
                // Folder outputs exist before the run; the links replace them.
                "rmdir out/rootlink out/sub/up && ln -s / out/rootlink && "
                "ln -s ../../.. out/sub/up && mkfifo out/fifo && "
                "ln -s " +
                secret + " result.txt && mkfifo pipe.txt",
            "  output:\n    multiple_values:\n"
            "      - {parameter_name: folder, source: out/}\n"
            "      - {parameter_name: link, source: out/link}\n"
            "      - {parameter_name: fifo, source: out/fifo}\n"
            "      - {parameter_name: root, source: out/rootlink/}\n"
            "      - {parameter_name: up, source: out/sub/up/}\n"
            "      - {parameter_name: result, source: result.txt}\n"
            "      - {parameter_name: pipe, source: pipe.txt}\n") +
        process("crlf", "exit 3",
                "  exitCodeMap:\n    \"3\": {status: 422, text: "
                "\"Bad\\r\\nSet-Cookie: evil=1\\r\\n\\r\\nbody\"}\n" +
                    single("%stdOut", "text/plain\\r\\nX-Injected: yes")) +
        process("crlf0", "echo ok",
                "  exitCodeMap:\n    \"0\": {status: 200, text: "
                "\"Fine\\nX-Evil: 1\"}\n" +
                    single("%stdOut", "text/html\\rX-Evil: 2"));
    s_->dir.write("aliases/a.yaml", aliases);
    s_->dir.write("auth/users.yaml",
                  user_file("ann",
                            "[infile, outfile, outdir, outmk, plant, crlf, "
                            "crlf0]",
                            kKey));
    // release hands the Process to the raw static pointer, which TearDownTestSuite deletes.
    service_ = s_->start().release();
    ASSERT_TRUE(wait_until_serving(*s_, *service_)) << service_->err();
  }
  static void TearDownTestSuite() {
    delete service_;
    delete secret_;
    delete s_;
  }

  // Posts {"x": x} with ann's key. The plant alias ignores x and receives an empty one.
  static HttpResult call(const std::string& alias, const std::string& x) {
    return http(
        "POST", s_->url("/v1/" + alias),
        {std::string("X-API-Key: ") + kKey, "Content-Type: application/json"},
        nlohmann::json{{"x", x}}.dump());
  }

  static ServiceDir* s_;
  static Process* service_;
  static std::string* secret_;
};

ServiceDir* AttackPathsE2eTest::s_ = nullptr;
Process* AttackPathsE2eTest::service_ = nullptr;
std::string* AttackPathsE2eTest::secret_ = nullptr;

// Run directories lie at <dir>/shared/<id>, so ../../ reaches the test's
// own folder.
std::vector<std::string> escapes(const std::string& dir,
                                 const std::string& name) {
  // Covers plain climbs, climbs disguised with ./, a/.. and doubled slashes, an absolute path into
  // the test folder, and the root. For example, from <dir>/shared/<id>, "../../escape.txt"
  // resolves to <dir>/escape.txt.
  return {"../" + name,         "../../" + name,   "../../../" + name,
          "a/../../../" + name, "./../../" + name, "sub//..//..//../" + name,
          dir + "/" + name,     "/" + name};
}

TEST_F(AttackPathsE2eTest, InputFilesStayInTheRunDirectory) {
  for (const std::string& location : escapes(s_->dir.path(), "escape.txt")) {
    SCOPED_TRACE(location);
    // Every escaping location fails the whole run with 500; no file is written outside the run
    // directory.
    EXPECT_EQ(call("infile", location).status, 500);
  }
  // "..", "." and "" name the run directory or its parent rather than a file, and are refused in
  // the same way.
  for (const char* location : {"..", ".", ""}) {
    EXPECT_EQ(call("infile", location).status, 500) << location;
  }
  EXPECT_THAT(files_named(s_->dir.path(), "escape.txt"), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists("/escape.txt"));
  // A nested relative path is still accepted and returns the planted content, so the refusals
  // above come from the escape itself and not from every path.
  HttpResult ok = call("infile", "in/data.txt");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "planted");
}

TEST_F(AttackPathsE2eTest, OutputsStayInTheRunDirectory) {
  for (const std::string& source : escapes(s_->dir.path(), "secret.txt")) {
    SCOPED_TRACE(source);
    HttpResult file = call("outfile", source);
    // An escaping output source is treated as a missing output: the run succeeds with an empty
    // body rather than failing.
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, "");
    // The folders around the secret are no output folder either.
    const std::string folder = source.substr(0, source.rfind('/'));
    if (folder.empty()) continue;  // "/" names the run directory itself
    HttpResult dir = call("outdir", folder);
    EXPECT_EQ(dir.status, 200);
    EXPECT_EQ(dir.body, "") << folder;
    // Asks for a file under the escaping folder. The check after the loop shows that this made no
    // made.txt anywhere.
    EXPECT_EQ(call("outmk", folder).status, 200);
  }
  EXPECT_FALSE(std::filesystem::exists(s_->dir.file("made.txt")));
  EXPECT_THAT(files_holding(s_->dir.file("shared"), "made"), IsEmpty());
}

TEST_F(AttackPathsE2eTest, PlantedLinksAndFifosAreNotFollowed) {
  HttpResult r = call("plant", "");
  // The body is a JSON object with one key per parameter_name of the multiple_values output.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, Not(HasSubstr(kSecret)));
  nlohmann::json body = nlohmann::json::parse(r.body);
  // Only the regular file appears in the folder's zip. The link, the FIFO and the two folder links
  // that replaced real directories are all left out.
  EXPECT_THAT(zip_names(body["folder"]), ElementsAre("real.txt"));
  for (const char* key : {"link", "fifo", "root", "up", "result", "pipe"}) {
    EXPECT_EQ(body[key], "") << key;
  }
}

// Uses a raw request so that the status line and headers can be inspected exactly as the service
// wrote them.
TEST_F(AttackPathsE2eTest, LineBreaksCannotSplitTheAnswer) {
  for (const char* alias : {"crlf", "crlf0"}) {
    SCOPED_TRACE(alias);
    const std::string answer = raw_http(
        s_->port, std::string("POST /v1/") + alias +
                      " HTTP/1.1\r\nHost: x\r\nX-API-Key: " + kKey +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // The head ends at the first blank line. Adding 2 keeps the CRLF of the last header, so every
    // head line ends in "\r".
    const size_t head_end = answer.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << answer;
    std::istringstream head(answer.substr(0, head_end + 2));
    std::string status_line;
    // getline splits only at '\n', so each line keeps its trailing '\r'.
    std::getline(head, status_line);
    EXPECT_THAT(status_line,
                StartsWith(std::string(alias) == "crlf" ? "HTTP/1.1 422 Bad"
                                                        : "HTTP/1.1 200 Fine"));
    for (std::string line; std::getline(head, line);) {
      // The first '\r' must be the last character. A CR injected in mid-line, or a line split at a
      // bare LF, makes this fail.
      EXPECT_EQ(line.find('\r'), line.size() - 1) << line;  // only the end
      EXPECT_THAT(line, Not(StartsWith("Set-Cookie")));
      EXPECT_THAT(line, Not(StartsWith("X-Injected")));
      EXPECT_THAT(line, Not(StartsWith("X-Evil")));
    }
    // "body" right after a blank line would show that the injected empty line had ended the head
    // early.
    EXPECT_EQ(answer.find("\r\n\r\nbody"), std::string::npos);
  }
}

}  // namespace
}  // namespace korvane::e2e
