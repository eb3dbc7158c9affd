/*
 * Tests the crash report uploader: the upload URL derived from the broker endpoint, the JSON body,
 * how files in the crash folder are listed and ordered, and whole upload runs against a local HTTP
 * test server. The run fixtures write crash files with crash_text, point ZELK_BROKER_URL at the
 * server and call send_crash_reports. They then inspect the requests the server recorded, the
 * files left in the folder and the single message on the outgoing channel.
 */
#include "crash_upload.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crashes.hpp"
#include "logging/log.hpp"
#include "support/http_server.hpp"
#include "support/files.hpp"
#include "support/scratch_dir.hpp"
#include "system/scoped_env.hpp"
#include "system/win.hpp"

namespace zelk::crashes {
namespace {

namespace fs = std::filesystem;
using session::Outgoing;
using test::HttpRequest;
using test::HttpServer;
using test::names_in;
using test::write_file;

// Reduces entries to their names so whole lists compare in one EXPECT_EQ.
std::vector<std::string> names_of(const std::vector<CrashEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

// Turns each line feed into a backslash followed by n, which is how the expected JSON bodies write
// a newline. Backslashes pass through unchanged, so callers must escape those themselves.
std::string escaped_newlines(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// --- The endpoint ---

TEST(CrashUploadEndpoint, DerivedFromTheBrokerEndpoint) {
  struct Case {
    const char* broker;
    const char* want;
  };
  const Case cases[] = {
      {"wss://broker.example/v1/ws", "https://broker.example/v1/crash"},
      {"ws://127.0.0.1:8080/ws", "http://127.0.0.1:8080/crash"},
      {"ws://h/ws/", "http://h/ws//crash"},
      {"ws://h/ws/ws", "http://h/crash"},
      {"wss://h/v1/ws/ws/ws", "https://h/v1/crash"},
      {"wss://h", "https://h/crash"},
      {"https://h/ws", "https://h/crash"},
      {"ws://h/wss", "http://h/wss/crash"},
      {"x wss://a ws://b", "x https://a http://b/crash"},
      {"wss://a wss://b", "https://a wss://b/crash"},
      {"/ws", "/crash"},
      {"", "/crash"},
  };
  for (const auto& c : cases) EXPECT_EQ(crash_endpoint(c.broker), c.want) << c.broker;
}

// --- The body ---

TEST(CrashUploadBody, VersionAndRoleAreWordsOfTheFirstLine) {
  struct Case {
    const char* text;
    const char* version;
    const char* role;
  };
  // Version and role are the second and third fields of the first line, split on single spaces. A
  // double space gives an empty field, and so does a trailing space. A carriage return is not part
  // of the version: a b\r\nc d e gives version b and an empty role.
  const Case cases[] = {
      {"zelk-remote 0.2.10 agent\nwindows X 1\n1\npanicked", "0.2.10", "agent"},
      {"a b c d", "b", "c"},
      {"a b\r\nc d e", "b", ""},
      {"a  b c", "", "b"},
      {"only", "", ""},
      {"", "", ""},
      {"a b \nx", "b", ""},
  };
  for (const auto& c : cases) {
    auto body = report_body(c.text, "Linux 6");
    ASSERT_TRUE(body);
    std::string want;
    // The expected body comes from the same JSON writer, so these cases check the chosen fields
    // and the member order, not the escaping.
    json::Writer(want).begin_object().member("version", c.version).member("role", c.role).member("os", "Linux 6").member("text", c.text).end_object();
    EXPECT_EQ(*body, want) << c.text;
  }
}

// Quotes, backslashes, line feeds and tabs become two-character escapes. The non-ASCII letter
// stays as raw UTF-8, and no whitespace separates members.
TEST(CrashUploadBody, CompactWithStandardEscapes) {
  auto body = report_body("zelk-remote 0.2.10 win7\nwindows W 1\n5\npanicked at \"a\\b\":1:2:\n\tü", "W 1");
  ASSERT_TRUE(body);
  EXPECT_EQ(*body,
            R"({"version":"0.2.10","role":"win7","os":"W 1","text":"zelk-remote 0.2.10 win7\nwindows W 1\n5\npanicked at \"a\\b\":1:2:\n\tü"})");
}

// --- Listing and order ---

class CrashUploadFolder : public ::testing::Test {
 protected:
  CrashUploadFolder() { fs::create_directories(crashes()); }
  fs::path data_dir() const { return scratch_.path() / "data"; }
  fs::path crashes() const { return data_dir() / "crashes"; }

  // list_crash_files yields one accepted entry per call from the shared iterator and nothing once
  // it is exhausted. The result is sorted because directory order is unspecified.
  std::vector<CrashEntry> list() const {
    std::vector<CrashEntry> entries;
    fs::directory_iterator it(crashes());
    while (auto entry = list_crash_files(it)) entries.push_back(std::move(*entry));
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return entries;
  }

  test::ScratchDir scratch_{"crash-upload"};
};

TEST_F(CrashUploadFolder, FilesWithTheExtensionTxtAreTakenWithBytesThatAreNotUtf8Replaced) {
  write_file(crashes() / "1-agent.txt", "zelk-remote 0.2.10 agent");
  write_file(crashes() / "x.y.txt", "other");
  write_file(crashes() / "..txt", "dots");
  write_file(crashes() / "empty.txt", "");
  write_file(crashes() / "2-agent.TXT", "capitals");
  write_file(crashes() / ".txt", "a name that starts with its only dot");
  write_file(crashes() / "3-agent.txt.bak", "bak");
  write_file(crashes() / "4-agent.log", "log");
  write_file(crashes() / "txt", "no dot");
  write_file(crashes() / "5-agent.txt", "zelk-remote \xff\xfe");
  write_file(crashes() / "6-agent.txt", "\xed\xa0\x80 surrogate");
  fs::create_directories(crashes() / "7-agent.txt");

  EXPECT_EQ(names_of(list()), (std::vector<std::string>{"..txt", "1-agent.txt", "5-agent.txt", "6-agent.txt",
                                                        "empty.txt", "x.y.txt"}));
  const auto entries = list();
  EXPECT_EQ(entries[1].text, "zelk-remote 0.2.10 agent");
  EXPECT_EQ(entries[1].path, crashes() / "1-agent.txt");
  // The expectations show two invalid bytes becoming two U+FFFD characters, and the bytes in
  // 6-agent.txt becoming three.
  EXPECT_EQ(entries[2].text, "zelk-remote \uFFFD\uFFFD");
  EXPECT_EQ(entries[3].text, "\uFFFD\uFFFD\uFFFD surrogate");
}

TEST_F(CrashUploadFolder, TextIsCutToItsFirst32768Characters) {
  // Two-byte characters: a cut by bytes would land at the wrong place.
  std::string big;
  for (int i = 0; i < 40000; ++i) big += "é";
  write_file(crashes() / "big.txt", big);
  std::string exact(32768, 'a');
  write_file(crashes() / "exact.txt", exact);

  const auto entries = list();
  ASSERT_EQ(entries.size(), 2u);
  // The 40000 copies of é take 80000 bytes, and keeping 32768 characters keeps 65536 of them.
  // Exactly 32768 ASCII characters stay whole.
  EXPECT_EQ(entries[0].text, big.substr(0, 2 * 32768));
  EXPECT_EQ(entries[1].text, exact);
}

TEST(CrashUploadOrder, NewestFirst) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::vector<std::string> want;
  };
  // Higher leading seconds come first. Within one second the role ranks win7, service, agent.
  // Within one role a numeric suffix ranks descending, compared as a number so 10 beats 3, and no
  // suffix ranks lowest. Other names fall back to descending string order.
  const Case cases[] = {
      {"by seconds", {"1765660100-agent.txt", "1765660102-agent.txt", "1765660101-agent.txt"},
       {"1765660102-agent.txt", "1765660101-agent.txt", "1765660100-agent.txt"}},
      {"one second: win7, service, agent",
       {"1765660100-agent.txt", "1765660100-win7.txt", "1765660100-service.txt"},
       {"1765660100-win7.txt", "1765660100-service.txt", "1765660100-agent.txt"}},
      {"same second and role: the later numbers first",
       {"1765660100-agent.txt", "1765660100-agent-2.txt", "1765660100-agent-10.txt", "1765660100-agent-3.txt",
        "1765660101-agent.txt", "1765660099-agent-2.txt"},
       {"1765660101-agent.txt", "1765660100-agent-10.txt", "1765660100-agent-3.txt", "1765660100-agent-2.txt",
        "1765660100-agent.txt", "1765660099-agent-2.txt"}},
      {"other names by name, descending", {"b.txt", "a-1.txt", "c.txt", "a-01.txt"},
       {"c.txt", "b.txt", "a-1.txt", "a-01.txt"}},
  };
  for (const auto& c : cases) {
    std::vector<CrashEntry> entries;
    // Only names drive the order, so the text is empty and the path is the name.
    for (const auto& name : c.names) entries.push_back(CrashEntry{name, "", name});
    sort_newest_first(entries);
    EXPECT_EQ(names_of(entries), c.want) << c.what;
  }
}

// --- Upload runs ---

// A crash folder, a broker endpoint pointing at the test server, and the
// outgoing channel. The proxy variables are cleared so the machine's settings
// cannot route the requests.
class CrashUploadRun : public CrashUploadFolder {
 protected:
  CrashUploadRun() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      env_.unset(name);
    }
  }

  void use_server(const HttpServer& server) {
    // The job derives its upload URL from this variable, so the requests become POSTs to /crash on
    // the test server.
    env_.set("ZELK_BROKER_URL", fmt::format("ws://127.0.0.1:{}/ws", server.port()));
  }

  // Each fixture file ends in boom followed by its seconds, which identifies the report a request
  // carried.
  static std::string crash_file_text(std::int64_t seconds) {
    return crash_text("agent", "Windows 7 Professional 7601", seconds, fmt::format("panicked at src\\a.cpp:1:2:\nboom {}", seconds));
  }
  static std::string name_of(std::int64_t seconds) { return fmt::format("{}-agent.txt", seconds); }

  // Crash files for seconds first, first + 1, ...; their names, oldest first.
  std::vector<std::string> make_crashes(int count, std::int64_t first = 1765660100) {
    std::vector<std::string> names;
    for (std::int64_t s = first; s < first + count; ++s) {
      write_file(crashes() / name_of(s), crash_file_text(s));
      names.push_back(name_of(s));
    }
    return names;
  }

  // Runs the job to its end; true when it sent exactly CrashesSent.
  bool run() {
    // Expects the job to have finished and dropped its sender on return. The middle try_recv only
    // has to fail; the third must report closed.
    auto [tx, rx] = runtime::unbounded_channel<Outgoing>();
    send_crash_reports(data_dir(), std::move(tx));
    auto first = rx.try_recv();
    const bool crashes_sent = first && *first == Outgoing{Outgoing::CrashesSent{}};
    return crashes_sent && !rx.try_recv() && rx.try_recv().error().kind == runtime::TryRecvError::Kind::closed;
  }

  testing::ScopedEnv env_;
};

TEST_F(CrashUploadRun, KeepsTwentyAndPostsThemNewestFirst) {
  // Seconds 1765660100 to 1765660124 plus the old non-UTF-8 file make 26 reports. The 20 newest
  // stay, so the five oldest fixture files and 1000000000 are deleted.
  const std::vector<std::string> names = make_crashes(25);
  write_file(crashes() / "1000000000-agent.txt", "not \xff UTF-8");
  write_file(crashes() / "1000000001-agent.TXT", "capitals");
  std::vector<std::string> seen_at_first;
  HttpServer server([&](const HttpRequest&) {
    // The snapshot taken at the first request shows the pruning happened before any upload.
    if (seen_at_first.empty()) seen_at_first = names_in(crashes());
    return 200;
  });
  use_server(server);

  ASSERT_TRUE(run());

  // The six oldest went before anything was sent, the one that is not UTF-8
  // among them.
  std::vector<std::string> want_first(names.begin() + 5, names.end());
  // names_in lists in sorted order, and 1000000001 sorts before 1765660105.
  want_first.insert(want_first.begin(), "1000000001-agent.TXT");
  EXPECT_EQ(seen_at_first, want_first);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 20u);
  const std::string os = system::win::os_description();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // Request 0 carries 1765660124, request 19 carries 1765660105.
    const std::int64_t seconds = 1765660124 - static_cast<std::int64_t>(i);
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].target, "/crash");
    EXPECT_EQ(requests[i].headers.at("content-type"), "application/json");
    // The os member is this machine's description, separate from the OS line inside the text, and
    // the path's backslash arrives escaped as two.
    EXPECT_EQ(requests[i].body,
              fmt::format(R"({{"version":"0.2.10","role":"agent","os":"{}","text":"{}"}})", os,
                          escaped_newlines(fmt::format("zelk-remote 0.2.10 agent\nwindows Windows 7 Professional "
                                                       "7601\n{}\npanicked at src\\\\a.cpp:1:2:\nboom {}",
                                                       seconds, seconds))))
        << i;
  }
  // Delivered files are gone; files that are not crash reports stay.
  EXPECT_EQ(names_in(crashes()), (std::vector<std::string>{"1000000001-agent.TXT"}));
}

TEST_F(CrashUploadRun, DeliveryDependsOnTheStatus) {
  struct Case {
    int status;
    bool delivered;
  };
  // Only 2xx counts as delivered. Any other answer leaves both files and ends the run after the
  // newest one.
  for (const Case c : {Case{200, true}, Case{204, true}, Case{301, false}, Case{404, false}, Case{503, false}}) {
    make_crashes(2);
    HttpServer server([&](const HttpRequest&) { return c.status; });
    use_server(server);
    ASSERT_TRUE(run()) << c.status;
    if (c.delivered) {
      EXPECT_EQ(server.requests().size(), 2u) << c.status;
      EXPECT_TRUE(names_in(crashes()).empty()) << c.status;
    } else {
      EXPECT_EQ(server.requests().size(), 1u) << c.status;  // nothing retried, nothing older tried
      EXPECT_EQ(names_in(crashes()), (std::vector<std::string>{name_of(1765660100), name_of(1765660101)}))
          << c.status;
    }
    fs::remove_all(crashes());
    fs::create_directories(crashes());
  }
}

TEST_F(CrashUploadRun, StopsAtTheFirstReportNotDelivered) {
  const std::vector<std::string> names = make_crashes(5);
  int answered = 0;
  // Uploads go newest first: 1765660104 and 1765660103 get 200 and are deleted, 1765660102 gets
  // 503 and the run stops, so the three oldest remain.
  HttpServer server([&](const HttpRequest&) { return ++answered <= 2 ? 200 : 503; });
  use_server(server);
  ASSERT_TRUE(run());
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(names_in(crashes()), (std::vector<std::string>(names.begin(), names.begin() + 3)));
}

TEST_F(CrashUploadRun, NothingToSendStillEndsWithCrashesSent) {
  HttpServer server;
  use_server(server);
  ASSERT_TRUE(run());  // an empty folder
  fs::remove_all(crashes());
  ASSERT_TRUE(run());  // no folder at all
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(CrashUploadRun, BytesThatAreNotUtf8AreSentReplaced) {
  // The invalid bytes arrive as two U+FFFD characters inside the JSON text, and the file is
  // deleted once delivered.
  write_file(crashes() / name_of(1765660100), "zelk-remote 0.2.10 agent\n\xff\xfe boom");
  HttpServer server;
  use_server(server);
  ASSERT_TRUE(run());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].body.find("\"text\":\"zelk-remote 0.2.10 agent\\n\uFFFD\uFFFD boom\""),
            std::string::npos)
      << server.requests()[0].body;
  EXPECT_TRUE(names_in(crashes()).empty());
}

// Only regular files in the real crash folder are crash reports: a link
// could make the job upload, or delete, any file the process can reach.
// (Symbolic links and FIFOs as made here exist on Linux only.)
#ifndef _WIN32
TEST_F(CrashUploadRun, OnlyRegularFilesOfTheRealCrashFolderAreSentOrDeleted) {
  const fs::path elsewhere = scratch_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  write_file(elsewhere / "private.txt", "someone's notes");
  HttpServer server;
  use_server(server);

  // The folder itself a link.
  fs::remove_all(crashes());
  // With the crashes path itself a directory link, nothing is sent and nothing in the linked
  // folder is deleted.
  fs::create_directory_symlink(elsewhere, crashes());
  ASSERT_TRUE(run());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(names_in(elsewhere), (std::vector<std::string>{"private.txt"}));

  // Inside the real folder: a link, a FIFO and a file too large to be a crash
  // file; only the last goes, unsent.
  fs::remove(crashes());
  fs::create_directories(crashes());
  fs::create_symlink(elsewhere / "private.txt", crashes() / "1765660101-agent.txt");
  ASSERT_EQ(::mkfifo((crashes() / "1765660102-agent.txt").c_str(), 0600), 0);
  // One byte over 1 MiB. It is deleted unsent, while the link and the FIFO stay.
  write_file(crashes() / "1765660103-agent.txt", std::string(1024 * 1024 + 1, 'x'));
  make_crashes(1);
  ASSERT_TRUE(run());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].body.find("boom 1765660100"), std::string::npos);
  EXPECT_EQ(names_in(crashes()), (std::vector<std::string>{"1765660101-agent.txt", "1765660102-agent.txt"}));
  EXPECT_EQ(test::read_file(elsewhere / "private.txt"), "someone's notes");
}
#endif

TEST_F(CrashUploadRun, OnlyItsOwnDataFolderIsLookedAt) {
  make_crashes(1);
  HttpServer server;
  use_server(server);
  auto [tx, rx] = runtime::unbounded_channel<Outgoing>();
  // A sibling data folder that does not exist: the channel still gets its message, and the
  // fixture's crash file is neither sent nor removed.
  send_crash_reports(scratch_.path() / "other", std::move(tx));
  EXPECT_TRUE(rx.try_recv());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(names_in(crashes()).size(), 1u);
}

// The process-wide log can be installed once, so this runs in a child.
TEST_F(CrashUploadRun, AReportNotDeliveredIsLoggedOnce) {
  // lines is static so the capture-free callback can reach it. The four runs fail on a 503, on a
  // 301, on the port of a server already destroyed, and on plain http to a remote host. Each run
  // stops at its first failure, giving one warning per run, and all three files remain.
  EXPECT_EXIT(
      {
        static std::vector<std::string> lines;
        log::install(std::make_shared<const log::Filter>(*log::Filter::parse("info")),
                     [](std::string_view l) { lines.emplace_back(l); });
        make_crashes(3);
        bool ok = true;
        std::uint16_t closed_port;
        {
          HttpServer unavailable([](const HttpRequest&) { return 503; });
          use_server(unavailable);
          ok = ok && run() && unavailable.requests().size() == 1;
          HttpServer moved([](const HttpRequest&) { return 301; });
          use_server(moved);
          ok = ok && run() && moved.requests().size() == 1;
          closed_port = moved.port();
        }
        env_.set("ZELK_BROKER_URL", fmt::format("ws://127.0.0.1:{}/ws", closed_port));
        ok = ok && run();
        env_.set("ZELK_BROKER_URL", "ws://broker.example.com/ws");
        ok = ok && run();
        ok = ok && names_in(crashes()).size() == 3;

        const std::string prefix = " WARN zelk_remote_app::crashes: crash report kept for later error=";
        ok = ok && lines.size() == 4 &&
             lines[0].find(prefix + "the report could not be sent: the requested URL returned error: 503\n") !=
                 std::string::npos &&
             lines[1].find(prefix + "the server answered 301\n") != std::string::npos &&
             lines[2].find(prefix + "the report could not be sent: failed to connect") != std::string::npos &&
             lines[3].find(prefix +
                           "the report could not be sent: plain http is refused for a host other than this "
                           "computer: broker.example.com\n") != std::string::npos;
        for (const auto& l : lines) std::fputs(l.c_str(), stderr);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zelk::crashes
