/*
 * Checks the helpers that connect a page to the native side: how a request's Origin header is
 * classified, the script that dispatches an event into the page, the per-run IPC key and how it is
 * compared, the page script that carries the key, how a command is read from a request path, when
 * a request must show the key, and how a request body is capped while it is read. Each test feeds
 * a table of inputs straight to one helper, with no display or bus. The key from random_ipc_key is
 * what ipc_page_script embeds and what ipc_key_accepted later checks a header against.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "framework/gtk/page_bridge.hpp"

using framework::OriginKind;
namespace g = framework::gtk;

// Only an exact match with the asset origin is local; a port, a longer host, other case, another
// scheme, an empty header, "null" or no header at all make the request remote.
TEST(PageBridge, OnlyTheExactAssetOriginIsLocal) {
  struct Case {
    std::optional<std::string_view> header;
    OriginKind expected;
  } cases[] = {
      {"orvel://localhost", OriginKind::Local},
      {std::nullopt, OriginKind::Remote},
      {"null", OriginKind::Remote},
      {"", OriginKind::Remote},
      {"orvel://localhost:80", OriginKind::Remote},
      {"orvel://localhost.evil", OriginKind::Remote},
      {"ORVEL://LOCALHOST", OriginKind::Remote},
      {"http://localhost", OriginKind::Remote},
      {"http://127.0.0.1:5173", OriginKind::Remote},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(g::origin_kind(c.header), c.expected) << (c.header ? *c.header : "(none)");
  }
}

TEST(PageBridge, EventScriptCarriesPayloadAsEscapedText) {
  // U+2028 and U+2029 raw in the payload and the event name.
  auto script = g::event_dispatch_script("a\xE2\x80\xA8\"b", R"({"t":"x\u0041)"
                                                             "\xE2\x80\xA9"
                                                             R"(y"})");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->find("\xE2\x80\xA8"), std::string::npos);
  EXPECT_EQ(script->find("\xE2\x80\xA9"), std::string::npos);
  EXPECT_EQ(*script,
            R"(window.__ORVEL_IPC__&&window.__ORVEL_IPC__.__dispatch("a\u2028\"b","{\"t\":\"x\\u0041\u2029y\"}");)");
}

// An empty result for anything that is not exactly one JSON value: nothing, trailing script text,
// two values, a bare identifier, single-quoted keys.
TEST(PageBridge, EventScriptRefusesWhatIsNotJson) {
  for (std::string_view bad : {"", "1);alert(1", "{\"a\":1} {}", "undefined", "{'a':1}"}) {
    EXPECT_FALSE(g::event_dispatch_script("e", bad)) << bad;
  }
}

TEST(PageBridge, KeysAreFreshAndComparedWhole) {
  auto a = g::random_ipc_key();
  auto b = g::random_ipc_key();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(g::same_secret(a, a));
  EXPECT_FALSE(g::same_secret(a, b));
  // same_secret compares whole strings, so a prefix does not match, and neither do two empty keys.
  EXPECT_FALSE(g::same_secret(a, a.substr(0, 63)));
  EXPECT_FALSE(g::same_secret("", ""));
  // A single differing byte at either end is enough to refuse.
  for (const std::size_t at : {std::size_t{0}, a.size() - 1}) {
    std::string near = a;
    near[at] = static_cast<char>(near[at] ^ 1);
    EXPECT_FALSE(g::same_secret(a, near)) << at;
  }
  // The page script holds the key as a double-quoted string literal.
  EXPECT_NE(g::ipc_page_script(a).find('"' + a + '"'), std::string::npos);
}

TEST(PageBridge, PageScriptUsesTheNativeSidesNames) {
  auto script = g::ipc_page_script("00ff");
  EXPECT_EQ(script.find('@'), std::string::npos) << "a marker was left unfilled";
  for (std::string_view expected :
       {std::string_view("\"ipc://localhost/\" + encode(command)"),
        std::string_view("headers[\"X-Orvel-Ipc-Key\"] = KEY;"),
        std::string_view("defineProperty(window, \"__ORVEL_IPC__\""), std::string_view("var KEY = \"00ff\";")}) {
    EXPECT_NE(script.find(expected), std::string::npos) << expected;
  }
}

// The command is the path after one leading slash, percent-decoded: "//x" keeps its second slash
// and a path with no slash is taken whole. An empty command, a decoded NUL, or an escape that is
// cut short or not hex yields no command.
TEST(PageBridge, RequestPathNamesTheCommandPercentDecoded) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> command;
  } cases[] = {
      {"/plugin%3Aevent%7Clisten", "plugin:event|listen"},
      {"/get_cloud_connection", "get_cloud_connection"},
      {"no_slash", "no_slash"},
      {"//x", "/x"},
      {"/%E2%98%83", "\xE2\x98\x83"},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"/a%00b", std::nullopt},
      {"/a%2", std::nullopt},
      {"/a%zz", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto command = g::ipc_command_from_path(c.path);
    ASSERT_EQ(command.has_value(), c.command.has_value()) << c.path;
    if (command) {
      EXPECT_EQ(*command, *c.command) << c.path;
    }
  }
}

// Local pages must send exactly the key; remote-origin requests pass whatever header they carry,
// or none.
TEST(PageBridge, OnlyOurOwnPagesMustShowTheKey) {
  const std::string key = g::random_ipc_key();
  struct Case {
    OriginKind kind;
    std::optional<std::string_view> header;
    bool accepted;
  } cases[] = {
      {OriginKind::Local, key, true},           {OriginKind::Local, std::nullopt, false},
      {OriginKind::Local, "", false},           {OriginKind::Local, std::string_view(key).substr(1), false},
      {OriginKind::Remote, std::nullopt, true}, {OriginKind::Remote, "wrong", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(g::ipc_key_accepted(c.kind, c.header, key), c.accepted) << (c.header ? *c.header : "(none)");
  }
}

// With a cap of 10, the loop reads the stream through room() and commit() until the body reports
// it is over the cap or the stream runs out.
TEST(PageBridge, BodyIsCappedWhileItIsRead) {
  struct Case {
    std::size_t length;
    std::size_t piece;  // what each read brings at most
    bool refused;
  };
  constexpr std::size_t kCap = 10;
  const Case cases[] = {
      {0, 4, false}, {1, 4, false}, {10, 4, false}, {10, 64, false}, {11, 4, true}, {11, 64, true}, {5000, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " bytes in pieces of " + std::to_string(c.piece));
    std::string stream(c.length, '\0');
    for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<char>('a' + i % 26);
    g::CappedBody body(kCap);
    std::size_t read = 0;
    while (!body.over_cap()) {
      auto room = body.room(c.piece);
      // While the body is not over the cap, room() gives a writable span that is never empty and
      // never larger than the piece asked for.
      ASSERT_FALSE(room.empty());
      ASSERT_LE(room.size(), c.piece);
      const std::size_t n = std::min(room.size(), stream.size() - read);
      if (n == 0) break;
      std::copy_n(stream.data() + read, n, room.data());
      read += n;
      body.commit(n);
      // One byte past the cap is enough to refuse: 11 bytes in pieces of 4 are read as 4, 4 and 3,
      // leaving 11 held and over_cap true.
      EXPECT_LE(body.held(), kCap + 1);
    }
    EXPECT_EQ(body.over_cap(), c.refused);
    // Even 5000 bytes in pieces of 3 stop after at most 11 bytes have been read.
    EXPECT_LE(read, kCap + 1);  // a body over the cap is not read to its end
    if (!c.refused) {
      EXPECT_EQ(std::move(body).take(), stream);
    }
  }
}
