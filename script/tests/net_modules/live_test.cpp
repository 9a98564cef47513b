// The http, tcp and ws tables run through luajob against peers on loopback.
#include <gtest/gtest.h>

#include <string>

#include "core/src/value/value.hpp"
#include "script/tests/net_modules/rig.hpp"

namespace va::script::net_test {
namespace {

std::string json(const std::string& text) {
  return Value::from_string(text).to_json();
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

class Live : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_program(python())) GTEST_SKIP() << "python3 missing";
  }
  RunningPeer peer(std::vector<std::string> args, const std::string& log) {
    auto p = start_peer(dir_, std::move(args), log);
    EXPECT_NE(p.port, 0) << p.output();
    return p;
  }
  // A short job time-out: a call that hangs fails its test quickly.
  std::string run(const std::string& script, const std::string& options = "") {
    return outcome(luajob(dir_, script, "--set lua.timeout=20 " + options));
  }
  TempDir dir_;
};

// --- http -------------------------------------------------------------------------

class Http : public Live {
 protected:
  void SetUp() override {
    Live::SetUp();
    if (IsSkipped()) return;
    server_ = peer({"http"}, "http.log");
    base_ = "http://127.0.0.1:" + std::to_string(server_.port);
  }
  RunningPeer server_;
  std::string base_;
};

TEST_F(Http, MethodsAndBodies) {
  struct Case {
    std::string call;  // with URL in place of U
    std::string request_line;
    std::string body;  // as echoed after the head
  };
  const Case cases[] = {
      {"http.get(U)", "GET /echo HTTP/1.1", ""},
      {"http.get(U, 'sent')", "GET /echo HTTP/1.1", "sent"},
      {"http.post(U, 'p')", "POST /echo HTTP/1.1", "p"},
      {"http.put(U, 'q')", "PUT /echo HTTP/1.1", "q"},
      {"http.delete(U)", "DELETE /echo HTTP/1.1", ""},
      {"http.request('post', U, 'x')", "POST /echo HTTP/1.1", "x"},
      {"http.request('PaTcH', U, 'y')", "PATCH /echo HTTP/1.1", "y"},
      // Full Unicode upper-casing: the long s becomes S.
      {"http.request('po\\197\\191t', U)", "POST /echo HTTP/1.1", ""},
      {"http.request('OPTIONS', U)", "GET /echo HTTP/1.1", ""},
      {"http.request('', U)", "GET /echo HTTP/1.1", ""},
      {"http.request(7, U)", "GET /echo HTTP/1.1", ""},
  };
  for (const auto& c : cases) {
    std::string call = c.call;
    call.replace(call.find('U'), 1, "'" + base_ + "/echo'");
    auto got = run("local r = " + call +
                   " local head, body = r.body:match('^(.-)\\r\\n\\r\\n(.*)$')"
                   " return {r.status, head:match('^[^\\r]*'), body}");
    EXPECT_EQ(got, "[200," + json(c.request_line) + "," + json(c.body) + "]") << c.call;
  }
}

TEST_F(Http, HeadersGoOutAsGiven) {
  const std::string host = "127.0.0.1:" + std::to_string(server_.port);
  // Without headers: the host and the default accept, nothing else.
  EXPECT_EQ(run("return http.get('" + base_ + "/echo').body"),
            json("GET /echo HTTP/1.1\r\nHost: " + host + "\r\naccept: */*\r\n\r\n"));
  // The script's fields, values byte for byte; its accept replaces the default.
  auto got = run("return http.get('" + base_ +
                 "/echo', nil, {['X-Two'] = '  a\\tb  c', Accept = 'text/x', [5] = 6}).body");
  EXPECT_NE(got.find("x-two:   a\\tb  c\\r\\n"), std::string::npos) << got;
  EXPECT_NE(got.find("accept: text/x\\r\\n"), std::string::npos) << got;
  EXPECT_NE(got.find("5: 6\\r\\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("*/*"), std::string::npos) << got;
  // A body gets its length and no content type.
  got = run("return http.post('" + base_ + "/echo', 'abc').body");
  EXPECT_NE(got.find("content-length: 3\\r\\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("ontent-type"), std::string::npos) << got;
  // A field that HTTP cannot carry fails the call.
  EXPECT_NE(run("return http.get('" + base_ + "/echo', nil, {['a b'] = 'x'})").find("error: "),
            std::string::npos);
  EXPECT_NE(run("return http.get('" + base_ + "/echo', nil, {a = 'x\\ny'})").find("error: "),
            std::string::npos);
}

TEST_F(Http, BodiesDecodedByCharset) {
  struct Case {
    std::string content_type;  // "" for none
    std::string hex;
    std::string options;
    std::string text;
  };
  const Case cases[] = {
      {"", "c3a9", "", "\xC3\xA9"},
      {"", "e9", "{charset = 'latin1'}", "\xC3\xA9"},
      {"text/plain; charset=utf-8", "c3a9", "{charset = 'latin1'}", "\xC3\xA9"},
      {"text/plain;charset=\"windows-1252\"", "80", "", "\xE2\x82\xAC"},
      {"text/plain; charset=shift_jis", "82a0", "", "\xE3\x81\x82"},
      {"", "c3a9", "{charset = 'no-such-label'}", "\xC3\xA9"},
      {"", "e9", "{charset = 5}", "\xEF\xBF\xBD"},
      {"text/plain; charset=latin1", "fffe4100", "", "A"},
      {"", "efbbbf41", "{charset = 'latin1'}", "A"},
      {"", "ff41", "",
       "\xEF\xBF\xBD"
       "A"},
  };
  for (const auto& c : cases) {
    std::string url = base_ + "/bytes?hex=" + c.hex;
    if (!c.content_type.empty()) {
      std::string ct;
      for (char ch : c.content_type)
        ct += ch == ' ' ? "%20" : ch == ';' ? "%3B" : ch == '"' ? "%22" : std::string(1, ch);
      url += "&ct=" + ct;
    }
    auto got =
        run("return http.get('" + url + "', nil, nil, " + (c.options.empty() ? "nil" : c.options) + ").body");
    EXPECT_EQ(got, json(c.text)) << c.content_type << " " << c.hex << " " << c.options;
  }
}

TEST_F(Http, StatusesUrlsAndRedirects) {
  EXPECT_EQ(run("local r = http.get('" + base_ + "/status/404') return {r.status, r.body}"),
            "[404,\"status 404\"]");
  EXPECT_EQ(run("local r = http.get('" + base_ + "/status/500') return r.status"), "500");
  EXPECT_EQ(run("local r = http.head('" + base_ + "/echo') return {r.status, r.body}"), "[200,\"\"]");
  // A text without a scheme is an http URL.
  EXPECT_EQ(run("return http.get('127.0.0.1:" + std::to_string(server_.port) + "/status/201').status"),
            "201");
  // "://" further on: no prefix, and the text is no URL.
  EXPECT_NE(run("return http.get('127.0.0.1/x?u=http://a').status").find("error: "), std::string::npos);
  // Redirects are followed, but only to http and https.
  EXPECT_EQ(run("return http.get('" + base_ + "/redirect?to=/status/202').status"), "202");
  for (std::string target : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/"}) {
    auto got = run("return http.get('" + base_ + "/redirect?to=" + target + "').status");
    EXPECT_NE(got.find("error: "), std::string::npos) << target << ": " << got;
  }
  EXPECT_NE(run("return http.get('ftp://127.0.0.1/')").find("error: "), std::string::npos);
}

TEST_F(Http, BodyCapAndCredentials) {
  // A body beyond the client's cap fails instead of filling memory.
  auto got = run("return #http.get('" + base_ + "/big?n=" + std::to_string(17 << 20) + "').body");
  EXPECT_NE(got.find("exceeds the limit"), std::string::npos) << got.substr(0, 300);
  EXPECT_EQ(run("return #http.get('" + base_ + "/big?n=100000').body"), "100000");
  // User-info travels only as the request's credentials and never shows in errors.
  const std::string port = std::to_string(server_.port);
  got = run("return http.get('http://us%65r:pw@127.0.0.1:" + port + "/echo').body");
  EXPECT_NE(got.find("authorization: Basic dXNlcjpwdw==\\r\\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("pw@"), std::string::npos) << got;
  got = run("return http.get('http://user:secret@127.0.0.1:1/')");
  EXPECT_EQ(got.find("error: "), 0u) << got;
  EXPECT_EQ(got.find("secret"), std::string::npos) << got;
}

TEST_F(Http, ArgumentErrorsNameThePosition) {
  struct Case {
    std::string call;
    std::string error;
  };
  const Case cases[] = {
      {"http.get()", "bad argument #1 to 'http.get'"},
      {"http.get(true)", "bad argument #1 to 'http.get'"},
      {"http.get('\\255')", "bad argument #1 to 'http.get'"},
      {"http.post('x', {})", "bad argument #2 to 'http.post'"},
      {"http.get('x', nil, 'h')", "bad argument #3 to 'http.get'"},
      {"http.get('x', nil, {a = true})", "bad argument #3 to 'http.get'"},
      {"http.get('x', nil, nil, 5)", "bad argument #4 to 'http.get'"},
      {"http.request(nil, 'x')", "bad argument #1 to 'http.request'"},
  };
  for (const auto& c : cases) {
    auto got = run("return " + c.call);
    EXPECT_EQ(got.find("error: " + c.error), 0u) << c.call << ": " << got;
  }
}

// --- tcp --------------------------------------------------------------------------

class Tcp : public Live {
 protected:
  void SetUp() override {
    Live::SetUp();
    if (IsSkipped()) return;
    server_ = peer({"framed"}, "framed.log");
    connect_ = "tcp.connect('127.0.0.1', " + std::to_string(server_.port) + ")";
  }
  // A connection whose peer sends these bytes and then ends its stream.
  std::string sending(const std::string& bytes) {
    return "local c = " + connect_ + " tcp.send('send " + hex(bytes) + "\\n') ";
  }
  RunningPeer server_;
  std::string connect_;
};

TEST_F(Tcp, SendAndRecvUseTheCurrentConnection) {
  EXPECT_EQ(run(connect_ + " tcp.send('echo\\n') tcp.send('h\\195\\169llo') return tcp.recv()"),
            json("h\xC3\xA9llo"));
  // Nothing connected: both fail instead of pretending.
  EXPECT_EQ(run("tcp.send('x') return 1"), "error: no active tcp connection");
  EXPECT_EQ(run("return tcp.recv()"), "error: no active tcp connection");
  // The second connection becomes the current one; the first stays usable.
  EXPECT_EQ(run("local c1 = " + connect_ + " local c2 = " + connect_ +
                " tcp.send('send 6869\\n') c1:write_json_packet({a = {1, 2}})"
                " return {tcp.recv(), c1:read_json_packet()}"),
            "[\"hi\",{\"a\":[1,2]}]");
  // A number is sent as its text.
  EXPECT_EQ(run(connect_ + " tcp.send('echo\\n') tcp.send(42) return tcp.recv()"), "\"42\"");
}

TEST_F(Tcp, RecvReadsOnceAndDecodesLossily) {
  // After the peer's end: the empty text, every time.
  EXPECT_EQ(run(sending("hi") + "return {tcp.recv(), tcp.recv(), tcp.recv()}"), "[\"hi\",\"\",\"\"]");
  // 10000 bytes: no read gives more than 8192.
  EXPECT_EQ(run(sending(std::string(10000, 'a')) +
                "local sizes, total = {}, 0 repeat local s = tcp.recv() total = total + #s "
                "if #s > 8192 then error('too much: ' .. #s) end sizes[#sizes + 1] = #s until #s == 0 "
                "return {total, #sizes > 2}"),
            "[10000,true]");
  // A character split across two reads: U+FFFD in each, no error.
  auto got = run(connect_ + " tcp.send('split 61c3|a962\\n') return {tcp.recv(), tcp.recv()}");
  EXPECT_EQ(got, "[" + json("a\xEF\xBF\xBD") + "," +
                     json("\xEF\xBF\xBD"
                          "b") +
                     "]");
}

TEST_F(Tcp, ReadJsonPacket) {
  struct Case {
    std::string bytes;
    std::string result;
  };
  const std::string big_body = "\"" + std::string(511997, 'x') + "\"";
  const Case cases[] = {
      {std::string("\0\0\0\x07{\"a\":1}", 11), "{\"a\":1}"},
      {std::string("\0\0\0\x04null", 8), "null"},
      {std::string("\0\0\0\x06 [1] \n", 10), "[1]"},
      {std::string("\x00\x07\xCF\xFF", 4) + big_body, "511997"},
      {std::string("\x00\x07\xD0\x00", 4) + "{}", "error: JSON packet size too large: 512000"},
      {"\xFF\xFF\xFF\xFF", "error: JSON packet size too large: 4294967295"},
      {std::string("\0\0", 2), "error: unexpected end of file"},
      {std::string("\0\0\0\x05[1", 6), "error: unexpected end of file"},
      {std::string("\0\0\0\0", 4), "error: EOF while parsing a value at line 1 column 0"},
      {std::string("\0\0\0\x03"
                   "1 2",
                   7),
       "error: trailing characters at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto got =
        run(sending(c.bytes) + "local v = c:read_json_packet() return type(v) == 'string' and #v or v");
    EXPECT_EQ(got, c.result) << hex(c.bytes.substr(0, 8));
  }
}

TEST_F(Tcp, WriteJsonPacketFramesCompactJson) {
  struct Case {
    std::string value;
    std::string bytes;
  };
  const Case cases[] = {
      {"'hi'", std::string("\0\0\0\x04\"hi\"", 8)},
      {"nil", std::string("\0\0\0\x04null", 8)},
      {"{1, 2.5, true}", std::string("\0\0\0\x0C[1,2.5,true]", 16)},
  };
  for (const auto& c : cases) {
    auto got = run("local c = " + connect_ + " tcp.send('echo\\n') c:write_json_packet(" + c.value +
                   ") local s = '' while #s < " + std::to_string(c.bytes.size()) +
                   " do s = s .. tcp.recv() end return s");
    EXPECT_EQ(got, json(c.bytes)) << c.value;
  }
  // A packet above the readers' limit still goes out; reading it back is refused.
  EXPECT_EQ(run("local c = " + connect_ +
                " tcp.send('echo\\n') c:write_json_packet(string.rep('x', 600000)) "
                "return c:read_json_packet()"),
            "error: JSON packet size too large: 600002");
}

TEST_F(Tcp, ReadToTheEnd) {
  EXPECT_EQ(run(sending("h\xC3\xA9") + "return c:read_str()"), json("h\xC3\xA9"));
  EXPECT_EQ(run(sending("") + "return c:read_str()"), "\"\"");
  EXPECT_EQ(run(sending("a\xFF") + "return c:read_str()"), "error: stream did not contain valid UTF-8");
  EXPECT_EQ(run(sending("[1]\n\n") + "return c:read_json()"), "[1]");
  EXPECT_EQ(run(sending("1 2") + "return c:read_json()"), "error: trailing characters at line 1 column 3");
  EXPECT_EQ(run(sending("") + "return c:read_json()"), "error: EOF while parsing a value at line 1 column 0");
}

TEST_F(Tcp, ConnectFailuresAndArguments) {
  // A port nobody listens on: the system's text.
  EXPECT_EQ(run("return tcp.connect('127.0.0.1', 1)"), "error: Connection refused");
  EXPECT_NE(run("return tcp.connect('no-such-host.invalid', 80)").find("error: "), std::string::npos);
  // A NUL byte ends no address: the text after it is not cut off, so this is
  // no address of the listening peer, and goes to the resolver, which
  // refuses it.
  const std::string with_nul =
      run("return tcp.connect('127.0.0.1\\0junk', " + std::to_string(server_.port) + ")");
  EXPECT_TRUE(with_nul.starts_with("error: DNS resolution error")) << with_nul;
  struct Case {
    std::string call;
    std::string error;
  };
  const Case cases[] = {
      {"tcp.connect()", "bad argument #1 to 'tcp.connect'"},
      {"tcp.connect('h', 65536)", "bad argument #2 to 'tcp.connect'"},
      {"tcp.connect('h', -1)", "bad argument #2 to 'tcp.connect'"},
      {"tcp.connect('h', 'http')", "bad argument #2 to 'tcp.connect'"},
      {"tcp.connect('h', 1, -5)", "bad argument #3 to 'tcp.connect'"},
      {"tcp.connect_tls('h', nil)", "bad argument #2 to 'tcp.connect_tls'"},
      {"tcp.send({})", "bad argument #1 to 'tcp.send'"},
      {"(" + connect_ + ").read_str(5)", "bad argument #1 to 'Connection:read_str'"},
  };
  for (const auto& c : cases) {
    auto got = run("return " + c.call);
    EXPECT_EQ(got.find("error: " + c.error), 0u) << c.call << ": " << got;
  }
  // A numeric string is a port.
  EXPECT_EQ(run("local c = tcp.connect('127.0.0.1', '" + std::to_string(server_.port) + "') return type(c)"),
            "\"userdata\"");
}

// --- ws ---------------------------------------------------------------------------

class Ws : public Live {
 protected:
  void SetUp() override {
    Live::SetUp();
    if (IsSkipped()) return;
    server_ = peer({"ws"}, "ws.log");
    base_ = "ws://127.0.0.1:" + std::to_string(server_.port);
  }
  RunningPeer server_;
  std::string base_;
};

TEST_F(Ws, AnswersAndFailures) {
  struct Case {
    std::string path;
    std::string message;
    std::string result;
  };
  const Case cases[] = {
      {"/echo", "hello", "\"hello\""},
      {"/echo", std::string(70000, 'l'), json(std::string(70000, 'l'))},
      {"/frag", "abcdefghi", "\"abcdefghi\""},
      {"/empty", "x", "\"\""},
      {"/twice", "x", "\"first\""},
      // A ping is answered (masked, same payload) and the answer still comes.
      {"/ping", "x", "\"pong:10:p1:masked\""},
      {"/binary", "x", "error: runtime error: ws binary messsages not supported"},
      {"/close", "x", "error: runtime error: ws binary messsages not supported"},
      {"/pong", "x", "error: runtime error: ws binary messsages not supported"},
      {"/drop", "x", "error: WebSocket protocol error: Connection reset without closing handshake"},
      {"/reject", "x", "error: HTTP error: 404 Not Found"},
      {"/badkey", "x", "error: WebSocket protocol error: wrong \\\"Sec-WebSocket-Accept\\\" value"},
  };
  for (const auto& c : cases) {
    auto got = run("return ws.send_recv('" + base_ + c.path + "', '" + c.message + "')");
    if (got.size() > 200) {
      EXPECT_TRUE(got == c.result) << c.path << ": " << got.size() << " bytes";
    } else {
      EXPECT_EQ(got, c.result) << c.path;
    }
  }
  auto log = server_.output();
  // The message went out as one masked text frame.
  EXPECT_NE(log.find("message 1 True hello\n"), std::string::npos) << log;
  // The second message is never read: the connection closes without a close frame.
  EXPECT_EQ(log.find("after 8"), std::string::npos) << log;
  EXPECT_NE(log.find("request GET /echo HTTP/1.1"), std::string::npos) << log;
}

TEST_F(Ws, UrlsAndSchemes) {
  const std::string port = std::to_string(server_.port);
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"http://127.0.0.1/echo", "URL error: URL scheme not supported"},
      {"http://127.0.0.1:" + port + "/echo", "URL error: URL scheme not supported"},
      {"wss://127.0.0.1:" + port + "/echo", "URL error: TLS support not compiled in"},
      {"ws://127.0.0.1:1/", "IO error: Connection refused"},
      {"wss://127.0.0.1:1/", "IO error: Connection refused"},
      {"ws:///x", "URL error: no host name in the URL"},
      {"not a url", "URL error: invalid URL"},
      {"ws://127.0.0.1:99999/", "URL error: invalid URL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run("return ws.send_recv('" + c.url + "', 'x')"), "error: " + c.error) << c.url;
  }
  // A query reaches the server with the path.
  EXPECT_EQ(run("return ws.send_recv('" + base_ + "/echo?a=1', 2)"), "\"2\"");
  EXPECT_NE(server_.output().find("request GET /echo?a=1 HTTP/1.1"), std::string::npos);
  EXPECT_EQ(run("return ws.send_recv('" + base_ + "/echo')").find("error: bad argument #2 to 'ws.send_recv'"),
            0u);
}

}  // namespace
}  // namespace va::script::net_test
