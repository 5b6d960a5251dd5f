#include "protocol/jsonrpc.h"

#include <gtest/gtest.h>

namespace kes {
namespace {

std::string failureOf(std::string_view data) {
  auto res = ParseJSONRPCMessage(data);
  return res ? std::string("<parsed>") : res.error().Message();
}

TEST(ParseJSONRPCMessageTest, Requests) {
  struct Case {
    const char* data;
    std::string method;
    std::optional<std::string> params;
    std::string id;  // the id's text as sent
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"ping","id":7})", "ping", std::nullopt, "7"},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"x", "arguments":[1, 2.50]},"id":-9223372036854775808})",
       "tools/call", R"({"name":"x", "arguments":[1, 2.50]})", "-9223372036854775808"},
      {R"({"jsonrpc":"2.0","method":"a","params":null,"id":9223372036854775807})", "a", "null", "9223372036854775807"},
      // The members decide the kind: "method" wins over "result".
      {R"({"jsonrpc":"2.0","method":"m","id":1,"result":{}})", "m", std::nullopt, "1"},
      // A later duplicate wins; a null one leaves the earlier value.
      {R"({"jsonrpc":"2.0","method":"a","method":"b","id":1,"id":null,"extra":[1]})", "b", std::nullopt, "1"},
      {R"({"jsonrpc":"2.0","method":"caf\u00e9","id":-0})", "caf\xC3\xA9", std::nullopt, "-0"},
      // Strings and any number are ids too, kept as written.
      {R"({"jsonrpc":"2.0","method":"ping","id":"a1"})", "ping", std::nullopt, R"("a1")"},
      {R"({"jsonrpc":"2.0","method":"ping","id" : "caf\u00e9 <\"x\">" })", "ping", std::nullopt,
       R"("caf\u00e9 <\"x\">")"},
      {R"({"jsonrpc":"2.0","method":"ping","id":""})", "ping", std::nullopt, R"("")"},
      {R"({"jsonrpc":"2.0","method":"ping","id":1.0})", "ping", std::nullopt, "1.0"},
      {R"({"jsonrpc":"2.0","method":"ping","id":1.5})", "ping", std::nullopt, "1.5"},
      {R"({"jsonrpc":"2.0","method":"ping","id":1e2})", "ping", std::nullopt, "1e2"},
      {R"({"jsonrpc":"2.0","method":"ping","id":9007199254740993})", "ping", std::nullopt, "9007199254740993"},
      {R"({"jsonrpc":"2.0","method":"ping","id":9223372036854775808})", "ping", std::nullopt, "9223372036854775808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    auto res = ParseJSONRPCMessage(c.data);
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    ASSERT_TRUE(std::holds_alternative<JSONRPCRequest>(*res));
    const auto& r = std::get<JSONRPCRequest>(*res);
    EXPECT_EQ(r.JSONRPC, "2.0");
    EXPECT_EQ(r.Method, c.method);
    EXPECT_EQ(r.Params, c.params);
    EXPECT_EQ(r.ID.text(), c.id);
    EXPECT_FALSE(r.ID.isNull());
  }
}

TEST(ParseJSONRPCMessageTest, NotificationsAndResponses) {
  auto n = ParseJSONRPCMessage(R"({"jsonrpc":"2.0","method":"ping"})");
  ASSERT_TRUE(n.has_value());
  ASSERT_TRUE(std::holds_alternative<JSONRPCNotification>(*n));
  EXPECT_EQ(std::get<JSONRPCNotification>(*n).Method, "ping");
  EXPECT_FALSE(std::get<JSONRPCNotification>(*n).Params.has_value());

  struct Case {
    const char* data;
    std::optional<std::string> result;
    bool hasError;
    std::string id;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":null})", "null", false, "1"},
      {R"({"jsonrpc":"2.0","id":1,"result":{},"error":null})", "{}", false, "1"},
      {R"({"jsonrpc":"2.0","result":[1]})", "[1]", false, "null"},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})", std::nullopt, true, "null"},
      {R"({"jsonrpc":"2.0","id":"r-1","result":{}})", "{}", false, R"("r-1")"},
      {R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"nope","data":{"a" : 1}}})", std::nullopt, true,
       "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    auto res = ParseJSONRPCMessage(c.data);
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    ASSERT_TRUE(std::holds_alternative<JSONRPCResponse>(*res));
    const auto& r = std::get<JSONRPCResponse>(*res);
    EXPECT_EQ(r.Result, c.result);
    EXPECT_EQ(r.Error.has_value(), c.hasError);
    EXPECT_EQ(r.ID.text(), c.id);
  }
  auto e = std::get<JSONRPCResponse>(*ParseJSONRPCMessage(cases[5].data));
  EXPECT_EQ(e.Error->Code, -32601);
  EXPECT_EQ(e.Error->Message, "nope");
  EXPECT_EQ(e.Error->Data, R"({"a" : 1})");
}

TEST(ParseJSONRPCMessageTest, ExactFailures) {
  const std::string bothOrNeither =
      "JSON-RPC response must have either 'result' or 'error' but not both, and at least one";
  struct Case {
    const char* data;
    std::string message;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"error":null})", bothOrNeither},
      {R"({"jsonrpc":"2.0","id":1,"result":1,"error":{"code":1,"message":"x"}})", bothOrNeither},
      {R"({"jsonrpc":"2.0","id":1})", "invalid JSON-RPC message: neither a request, notification, nor a response"},
      {R"({"jsonrpc":"1.0","method":"x"})", "unsupported JSON-RPC version: 1.0"},
      {R"({"jsonrpc":null,"method":"x"})", "unsupported JSON-RPC version: "},
      {R"({"jsonrpc":2,"method":"x"})", "invalid 'jsonrpc' field type"},
      {R"({"jsonrpc":{},"method":"x"})", "invalid 'jsonrpc' field type"},
      {R"({"jsonrpc":true,"method":"x"})", "invalid 'jsonrpc' field type"},
      {R"({"method":"x"})", "missing 'jsonrpc' field"},
      {R"({"JSONRPC":"2.0","method":"x"})", "missing 'jsonrpc' field"},
      {R"({"jsonrpc":"2.0","method":"","id":3})", "JSON-RPC request missing 'method' field"},
      {R"({"jsonrpc":"2.0","method":null,"id":3})", "JSON-RPC request missing 'method' field"},
      {R"({"jsonrpc":"2.0","method":""})", "JSON-RPC notification missing 'method' field"},
      {R"({"jsonrpc":"2.0","method":"ping","id":null})", "failed to unmarshal JSON-RPC request: request id is null"},
      {R"({"jsonrpc":"2.0","method":"ping","id":true})",
       "failed to unmarshal JSON-RPC request: cannot unmarshal bool into field id of type string or number"},
      {R"({"jsonrpc":"2.0","id":[],"result":1})",
       "failed to unmarshal JSON-RPC response: cannot unmarshal array into field id of type string or number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(failureOf(c.data), c.message);
  }
}

TEST(ParseJSONRPCMessageTest, DecoderFailuresKeepTheirCause) {
  struct Case {
    const char* data;
    std::string prefix;
  };
  const Case cases[] = {
      {R"([{"jsonrpc":"2.0","method":"x"}])", "failed to unmarshal JSON: "},
      {R"({"jsonrpc":"2.0",)", "failed to unmarshal JSON: "},
      {"", "failed to unmarshal JSON: "},
      {R"({"jsonrpc":"2.0","method":"ping","id":null})", "failed to unmarshal JSON-RPC request: "},
      {R"({"jsonrpc":"2.0","method":"ping","id":true})", "failed to unmarshal JSON-RPC request: "},
      {R"({"jsonrpc":"2.0","method":"ping","id":{"n":1}})", "failed to unmarshal JSON-RPC request: "},
      {R"({"jsonrpc":"2.0","method":"ping","id":[1]})", "failed to unmarshal JSON-RPC request: "},
      {R"({"jsonrpc":"2.0","method":5,"id":1})", "failed to unmarshal JSON-RPC request: "},
      {R"({"jsonrpc":"2.0","method":["x"]})", "failed to unmarshal JSON-RPC notification: "},
      {R"({"jsonrpc":"2.0","id":false,"result":1})", "failed to unmarshal JSON-RPC response: "},
      {R"({"jsonrpc":"2.0","id":1,"error":"bad"})", "failed to unmarshal JSON-RPC response: "},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":"x","message":"m"}})", "failed to unmarshal JSON-RPC response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    auto res = ParseJSONRPCMessage(c.data);
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().Message().starts_with(c.prefix)) << res.error().Message();
    EXPECT_GT(res.error().Message().size(), c.prefix.size());
    EXPECT_TRUE(res.error().HasCause());
  }
  // A huge number is not echoed back whole.
  std::string big = R"({"jsonrpc":"2.0","method":"x","id":)" + std::string(10000, '9') + "}";
  auto res = ParseJSONRPCMessage(big);
  ASSERT_FALSE(res.has_value());
  EXPECT_LT(res.error().Message().size(), 200u);
}

JSONRPCID idOf(std::string_view raw) {
  auto id = JSONRPCID::FromJSON(raw);
  EXPECT_TRUE(id.has_value()) << raw;
  return id ? *id : JSONRPCID();
}

// Read as sent, a value keeps its own text and gives the message a parse of
// that text gives, its params decoded by the same parse.
TEST(ParseMessageAsSentTest, KeepsTheTextAndReadsTheSameMessage) {
  const char* cases[] = {
      R"({"jsonrpc":"2.0","method":"tools/call","id":7,"params":{"name":"x","arguments":{"b":1,"a":[1,2.50]}}})",
      R"({ "id" : "s" , "method":"a","method":"b","jsonrpc":"2.0","params":[1],"params":{"last":true}})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","id":111110111111111110,"method":"m","params":{"n":123456789012345678901234567890}})",
      R"({"jsonrpc":"1.0","method":"m","id":1})",
      R"([{"jsonrpc":"2.0","method":"m","id":1}])",
      R"("just a string")",
      "42",
  };
  for (const char* raw : cases) {
    SCOPED_TRACE(raw);
    auto parsed = ParseMessageAsSent(raw);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->text, raw);
    auto want = ParseJSONRPCMessage(raw);
    ASSERT_EQ(parsed->message.has_value(), want.has_value());
    if (!want) {
      EXPECT_EQ(parsed->message.error().Message(), want.error().Message());
      continue;
    }
    EXPECT_EQ(EncodeJSONRPC(*parsed->message), EncodeJSONRPC(*want));
    if (const auto* request = std::get_if<JSONRPCRequest>(&*parsed->message)) {
      EXPECT_EQ(request->DecodedParams != nullptr, request->Params.has_value());
      if (request->DecodedParams) {
        EXPECT_EQ(json::Encode(*request->DecodedParams), json::Encode(*json::Parse(*request->Params)));
      }
    }
  }
  struct Repeat {
    const char* raw;
    bool repeated;
  };
  for (const Repeat& r : {Repeat{R"({"a":1,"b":{"c":[{"d":1,"e":2}]}})", false}, Repeat{R"({"a":1,"a":2})", true},
                          Repeat{R"({"a":1,"b":[{"x":1,"\u0078":2}]})", true}, Repeat{R"([{"a":1},{"a":2}])", false},
                          Repeat{R"([{"a":1,"a":2}])", true}}) {
    SCOPED_TRACE(r.raw);
    auto parsed = ParseMessageAsSent(r.raw);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->repeatedNames, r.repeated);
  }
  for (const char* bad : {"{", R"({"a":})", "", "[1,", "{\"a\":\"\xff\"}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseMessageAsSent(bad).has_value());
  }
}

TEST(JSONRPCIDTest, ComparedByValue) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"1", "1.0", true},
      {"1", "1e0", true},
      {"15", "1.5e1", true},
      {"100", "1E+2", true},
      {"0.001", "1e-3", true},
      {"0", "-0.0e5", true},
      {"-1", "-1.00", true},
      {"-1", "1", false},
      {"9007199254740992", "9007199254740993", false},
      {"123456789012345678901234567890", "1.23456789012345678901234567890e29", true},
      {R"("a")", R"("\u0061")", true},
      {R"("a")", R"("A")", false},
      {R"("1")", "1", false},
      {R"("")", "0", false},
      // An exponent too long to add up still matches when written alike.
      {"1e1234567890123456789", "1e1234567890123456789", true},
      {"1e1234567890123456789", "10e1234567890123456788", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    JSONRPCID a = idOf(c.a);
    JSONRPCID b = idOf(c.b);
    EXPECT_EQ(a == b, c.same);
    EXPECT_EQ(a < b || b < a, !c.same);
    EXPECT_EQ(a.text(), c.a);
    EXPECT_EQ(b.text(), c.b);
  }
  EXPECT_EQ(JSONRPCID(42).text(), "42");
  EXPECT_EQ(JSONRPCID(42), idOf("42.0"));
  EXPECT_EQ(JSONRPCID(INT64_MIN).text(), "-9223372036854775808");
  EXPECT_TRUE(JSONRPCID().isNull());
  EXPECT_EQ(JSONRPCID().text(), "null");
  EXPECT_NE(JSONRPCID(), JSONRPCID(0));
  EXPECT_TRUE(idOf(R"("x")").isString());
  EXPECT_FALSE(idOf("7").isString());
}

TEST(JSONRPCIDTest, RefusesWhatIsNotAStringOrNumber) {
  struct Case {
    std::string raw;
    std::string message;
  };
  const Case cases[] = {
      {"null", "id is neither a string nor a number: null"},
      {"true", "id is neither a string nor a number: true"},
      {"{}", "id is neither a string nor a number: {}"},
      {"", "id is neither a string nor a number: "},
      {"01", "id is neither a string nor a number: 01"},
      {"1.", "id is neither a string nor a number: 1."},
      {".5", "id is neither a string nor a number: .5"},
      {"1e", "id is neither a string nor a number: 1e"},
      {"-", "id is neither a string nor a number: -"},
      {"1 2", "id is neither a string nor a number: 1 2"},
      {R"("open)", "id is not a valid JSON string"},
      {R"("a" "b")", "id is not a valid JSON string"},
      {"\"" + std::string(kMaxJSONRPCIDLength, 'x') + "\"", "id is longer than 1024 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 40));
    auto id = JSONRPCID::FromJSON(c.raw);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().Message(), c.message);
  }
  EXPECT_TRUE(JSONRPCID::FromJSON("\"" + std::string(kMaxJSONRPCIDLength - 2, 'x') + "\""));
  // A message with an over-long id is refused whole.
  std::string longId = R"({"jsonrpc":"2.0","method":"ping","id":")" + std::string(2000, 'x') + "\"}";
  EXPECT_EQ(failureOf(longId), "failed to unmarshal JSON-RPC request: id is longer than 1024 bytes");
}

TEST(UnmarshalRequestParamsTest, Cases) {
  struct Case {
    std::optional<std::string> params;
    bool ok;
    size_t members;
    std::string message;  // checked when not ok and not empty
  };
  const Case cases[] = {
      {std::nullopt, false, 0, "request has no parameters"},
      {"null", true, 0, ""},
      {R"({"name":"x","arguments":{"a":1}})", true, 2, ""},
      {"[1,2]", false, 0, ""},
      {"{bad", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.value_or("<none>"));
    JSONRPCRequest r{"2.0", "tools/call", c.params, 1};
    auto res = UnmarshalRequestParams(r);
    ASSERT_EQ(res.has_value(), c.ok);
    if (c.ok) {
      ASSERT_TRUE(res->isObject());
      EXPECT_EQ(res->asObject().size(), c.members);
    } else if (!c.message.empty()) {
      EXPECT_EQ(res.error().Message(), c.message);
    }
  }
  auto res = UnmarshalRequestParams(JSONRPCRequest{"2.0", "m", R"({"name":"files"})", 1});
  ASSERT_TRUE(res.has_value());
  ASSERT_NE(res->find("name"), nullptr);
  EXPECT_EQ(res->find("name")->asString(), "files");
}

TEST(EncodeJSONRPCTest, MembersInRecordOrder) {
  struct Case {
    JSONRPCMessage message;
    std::string json;
  };
  const Case cases[] = {
      {JSONRPCRequest{"2.0", "tools/call", R"({ "b" : 1, "a" : [ 1.50 , -0 ] })", 3},
       R"({"jsonrpc":"2.0","method":"tools/call","params":{"b":1,"a":[1.50,-0]},"id":3})"},
      {JSONRPCRequest{"2.0", "ping", std::nullopt, 0}, R"({"jsonrpc":"2.0","method":"ping","id":0})"},
      {JSONRPCNotification{"2.0", "notifications/initialized", std::nullopt},
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
      {JSONRPCNotification{"2.0", "n", "null"}, R"({"jsonrpc":"2.0","method":"n","params":null})"},
      {JSONRPCResponse{"2.0", "null", std::nullopt, 1}, R"({"jsonrpc":"2.0","result":null,"id":1})"},
      {JSONRPCResponse{"2.0", std::nullopt, JSONRPCError{-32000, "a<b", R"( {"x" : "y"} )"}, 2},
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"a\u003cb","data":{"x":"y"}},"id":2})"},
      {JSONRPCResponse{"2.0", std::nullopt, JSONRPCError{1, "m", std::nullopt}, 2},
       R"({"jsonrpc":"2.0","error":{"code":1,"message":"m"},"id":2})"},
      {JSONRPCResponse{"2.0", "", std::nullopt, 5}, R"({"jsonrpc":"2.0","id":5})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(EncodeJSONRPC(c.message), c.json);
  }
}

TEST(EncodeJSONRPCTest, RawValuesAreCompacted) {
  struct Case {
    const char* raw;
    const char* compact;
  };
  const Case cases[] = {
      {" { \"a\" : [ 1 , 2e10 , true , null ] }\n", R"({"a":[1,2e10,true,null]})"},
      {R"("x y")", R"("x y")"},
      {R"(" <tag> & ")", R"(" \u003ctag\u003e \u0026 ")"},
      {R"("\u0041\/\n\"\\")", R"("A/\n\"\\")"},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\ud800x")", "\"\xEF\xBF\xBDx\""},
      {"\"caf\xC3\xA9\"", "\"caf\xC3\xA9\""},
      {"\"\xE2\x80\xA8\"", R"("\u2028")"},
      {R"({"k\u003c":"v"})", R"({"k\u003c":"v"})"},
      // Broken input never reads past the end.
      {R"("unterminated\)", R"("unterminated")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    std::string out;
    AppendCompactJSON(out, c.raw);
    EXPECT_EQ(out, c.compact);
  }
}

TEST(EncodeJSONRPCTest, ParseThenEncodeKeepsTheMessage) {
  const char* inputs[] = {
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"x","arguments":{"n":1.0}},"id":12})",
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"p":[]}})",
      R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"hi"}]},"id":12})",
      R"({"jsonrpc":"2.0","method":"ping","id":"caf\u00e9-<1>"})",
      R"({"jsonrpc":"2.0","method":"ping","id":1.0})",
      R"({"jsonrpc":"2.0","result":{},"id":"abc"})",
      R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"},"id":null})",
  };
  for (const char* in : inputs) {
    SCOPED_TRACE(in);
    auto res = ParseJSONRPCMessage(in);
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(EncodeJSONRPC(*res), in);
  }
}

}  // namespace
}  // namespace kes
