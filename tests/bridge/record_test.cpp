// record_test.cpp - the parts of mfbridge without a connection: header
// layouts with the position item, header parsing, subject tokens, the
// command lines and how server addresses are shown.
#include <gtest/gtest.h>

#include "bridge/capture_header.h"
#include "bridge/cmdline.h"
#include "bridge/json_record.h"
#include "bridge/subjects.h"

namespace {

using mfb::HeaderOptions;

TEST(HeaderLayout, LengthsWithAndWithoutThePositionItem) {
  struct Case {
    bool exthdr, yyyy, recnum;
    size_t plain, with_pos, op;
  };
  const Case cases[] = {
      {false, false, false, 62, 94, 60},  {false, true, false, 64, 96, 62},
      {true, false, false, 124, 156, 60}, {true, true, false, 126, 158, 62},
      {false, false, true, 77, 109, 60},  {false, true, true, 79, 111, 62},
      {true, false, true, 139, 171, 60},  {true, true, true, 141, 173, 62},
  };
  for (const Case &c : cases) {
    HeaderOptions o{c.exthdr, c.yyyy, c.recnum, false};
    EXPECT_EQ(mfb::layout_for(o).length, c.plain);
    o.logpos = true;
    auto l = mfb::layout_for(o);
    EXPECT_EQ(l.length, c.with_pos);
    EXPECT_EQ(l.pos_offset, c.plain);
    EXPECT_EQ(l.op_offset, c.op);
  }
}

std::string header(const std::string &db, const std::string &set, const std::string &op,
                   const std::string &pos) {
  auto pad = [](std::string s, size_t w) {
    s.resize(w, ' ');
    return s;
  };
  return "000007" + pad(db, 24) + pad(set, 16) + "2024030507:08:09" + op + pad("prog", 24) +
         pad("MGR", 8) + pad("MGR.ACCT", 24) + " 04711" + "000000000000042" + pos;
}

TEST(ParseHeader, FieldsOfAFullHeader) {
  HeaderOptions o{true, true, true, true};
  auto l = mfb::layout_for(o);
  std::string rec =
      header("PAYROLL.PUB.SYS", "EMPLOYEES", "IU", "0000000001-0000000002.0000000003") +
      std::string("\0\1body", 6);
  std::string why;
  auto f = mfb::parse_header(rec, l, true, &why);
  ASSERT_TRUE(f) << why;
  EXPECT_EQ(f->database, "PAYROLL.PUB.SYS");
  EXPECT_EQ(f->dataset, "EMPLOYEES");
  EXPECT_EQ(f->time, "2024030507:08:09");
  EXPECT_EQ(f->op, "IU");
  EXPECT_EQ(f->position, "0000000001-0000000002.0000000003");
}

TEST(ParseHeader, RefusesWhatIsNotACaptureHeader) {
  HeaderOptions o{true, true, true, true};
  auto l = mfb::layout_for(o);
  const std::string pos = "0000000001-0000000002.0000000003";
  struct Case {
    std::string record, complaint;
  };
  const Case cases[] = {
      {header("DB", "SET", "IU", pos).substr(0, 172), "shorter"},
      {header("DB", "SET", "XX", pos), "operation code"},
      {header("", "SET", "IP", pos), "blank database"},
      {header("DB", "", "ID", pos), "blank dataset"},
      {header("DB", "SET", "IP", "0000000001-0000000002-0000000003"), "position"},
      {header("DB", "SET", "IP", "0000000001-0000000002.000000000x"), "position"},
      {header("DB", "SET", "IP", "4294967296-0000000002.0000000003"), "position"},
  };
  for (const Case &c : cases) {
    std::string why;
    EXPECT_FALSE(mfb::parse_header(c.record, l, true, &why));
    EXPECT_NE(why.find(c.complaint), std::string::npos) << why;
  }
}

TEST(JsonRecord, FieldsFromTheMembersAndWhatIsRefused) {
  const std::string pos = "0000000001-0000000002.0000000003";
  auto f = mfb::parse_json_record(
      "{\"op\":\"update\",\"db\":\"PAYROLL.PUB\",\"dataset\":\"A B\",\"time\":"
      "\"2024-03-05T07:08:09Z\",\"seq\":3,\"recnum\":9,\"position\":\"" +
          pos + "\",\"before\":{\"s\":\"\\\"}\"},\"after\":null}",
      nullptr);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->op, "IU");
  EXPECT_EQ(f->database, "PAYROLL.PUB");
  EXPECT_EQ(f->dataset, "A B");
  EXPECT_EQ(f->time, "2024-03-05T07:08:09Z");
  EXPECT_EQ(f->position, pos);
  f = mfb::parse_json_record("{\"op\":\"delete\",\"db\":\"D\",\"dataset\":\"S\"}", nullptr);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->op, "ID");
  EXPECT_EQ(f->position, "");
  struct Case {
    std::string text, why;
  };
  const Case cases[] = {
      {"not json", "not a JSON object"},
      {"[1,2]", "not a JSON object"},
      {"{\"op\":\"upsert\",\"db\":\"D\",\"dataset\":\"S\"}", "\"op\""},
      {"{\"op\":\"insert\",\"dataset\":\"S\"}", "\"db\""},
      {"{\"op\":\"insert\",\"db\":\"D\",\"dataset\":\"\"}", "\"dataset\""},
      {"{\"op\":\"insert\",\"db\":\"D\",\"dataset\":\"S\",\"position\":\"12\"}", "\"position\""},
      {"{\"op\":\"insert\",\"db\":\"D\",\"dataset\":\"S\",\"position\":\"9999999999-0000000002."
       "0000000003\"}",
       "\"position\""},
  };
  for (const Case &c : cases) {
    std::string why;
    EXPECT_FALSE(mfb::parse_json_record(c.text, &why)) << c.text;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
  }
}

// What a JSON record is taken or refused for: the whole text must be JSON
// as nlohmann-json's document parser reads it (mfbridge's former reader),
// and only the top-level members count.
TEST(JsonRecord, TheWholeTextIsCheckedAndOnlyTopLevelMembersCount) {
  const std::string pos = "0000000001-0000000002.0000000003";
  const std::string min = R"("op":"insert","db":"D","dataset":"S")";
  auto with = [&min](const std::string &rest) { return "{" + min + rest + "}"; };
  struct Taken {
    std::string text, op, db, dataset, time, position;
  };
  const Taken taken[] = {
      // Members of the same names inside nested objects and arrays.
      {R"({"before":{"op":"delete","db":"X","dataset":"Y","position":1},"op":"update",)"
       R"("items":[{"op":"x"},["db"]],"db":"D","dataset":"S","after":{"time":"no"}})",
       "IU", "D", "S", "", ""},
      // Escapes in names and values, decoded.
      {R"({"o\u0070":"ins\u0065rt","d\u0062":"A\"B\\C\/","dataset":"\u00e9\ud834\udd1e",)"
       R"("time":"\t\n","position":"\u0030000000001-0000000002.000000000\u0033"})",
       "IP", "A\"B\\C/", "\xC3\xA9\xF0\x9D\x84\x9E", "\t\n", pos},
      {R"({"op":"delete","db":"\u0000","dataset":"S"})", "ID", std::string(1, '\0'), "S", "", ""},
      // A name given twice: the last one counts.
      {R"({"op":"upsert","db":"","dataset":"S","op":"delete","db":"E","time":"a","time":3})", "ID",
       "E", "S", "", ""},
      // White space around every token; a byte-order mark first.
      {" \t\r\n{ \"op\" : \"insert\" ,\n\"db\":\"D\" , \"dataset\" :\"S\" } \r\n", "IP", "D", "S",
       "", ""},
      {"\xEF\xBB\xBF" + with(""), "IP", "D", "S", "", ""},
      // A NUL byte after the object ends the text.
      {with("") + std::string("\0garbage", 8), "IP", "D", "S", "", ""},
      // Numbers up to a double's range, nested deeply; UTF-8 of every length.
      {with(R"(,"a":[1e308,-1.7976931348623157e308,1e-400,18446744073709551616,-0,0.5E+2,)"
            R"(true,false,null,{}],"b":")"
            "\x7F\xC2\x80\xE0\xA0\x80\xED\x9F\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"") +
           "",
       "IP", "D", "S", "", ""},
      {with(",\"deep\":" + std::string(3000, '[') + "{}" + std::string(3000, ']')), "IP", "D", "S",
       "", ""},
  };
  // Fields a longer record filled before: parsing into them leaves nothing
  // of that record behind.
  const std::string full = R"({"op":"update","db":"A DATABASE NAME","dataset":"A DATASET NAME",)"
                           R"("time":"2024-03-05T07:08:09Z","position":")" +
                           pos + "\"}";
  for (const Taken &c : taken) {
    std::string why;
    auto f = mfb::parse_json_record(c.text, &why);
    ASSERT_TRUE(f) << c.text << ": " << why;
    mfb::RecordFields reused;
    ASSERT_TRUE(mfb::parse_json_record_into(full, &reused, &why));
    ASSERT_TRUE(mfb::parse_json_record_into(c.text, &reused, &why)) << c.text;
    for (const mfb::RecordFields &g : {*f, reused}) {
      EXPECT_EQ(g.op, c.op) << c.text;
      EXPECT_EQ(g.database, c.db) << c.text;
      EXPECT_EQ(g.dataset, c.dataset) << c.text;
      EXPECT_EQ(g.time, c.time) << c.text;
      EXPECT_EQ(g.position, c.position) << c.text;
    }
  }
  const std::string not_object = "not a JSON object";
  struct Refused {
    std::string text, why;
  };
  const Refused refused[] = {
      {"", not_object},
      {" \n", not_object},
      {"\"op\"", not_object},
      {"null", not_object},
      {"[" + with("") + "]", not_object},
      {"{" + min, not_object},
      {with("") + " x", not_object},
      {with("") + "{}", not_object},
      {with(","), not_object},
      {with(",\"a\":[1,]"), not_object},
      {with(",\"a\":[}"), not_object},
      {with(",\"a\":[1}"), not_object},
      {with(",\"a\":{\"k\":1]"), not_object},
      {with(",\"a\":{\"k\"}"), not_object},
      {with(",\"a\":{1:2}"), not_object},
      {"{'op':'insert'}", not_object},
      {with("/* */"), not_object},
      {" \xEF\xBB\xBF" + with(""), not_object},
      {"\xEF\xBB" + with(""), not_object},
      {"{" + min + std::string(",\0}", 3), not_object},
      {std::string(1, '\0') + with(""), not_object},
      // Strings: bad UTF-8, control bytes, bad escapes, also when nested.
      {with(",\"a\":{\"b\":\"\xC3(\"}"), not_object},
      {with(",\"a\":\"\xC0\xAF\""), not_object},
      {with(",\"a\":\"\xED\xA0\x80\""), not_object},
      {with(",\"a\":\"\xF4\x90\x80\x80\""), not_object},
      {with(",\"a\":\"\xE2\x82\""), not_object},
      {with(",\"a\":\xC3\xA9"), not_object},
      {with(",\"a\":\"\x1F\""), not_object},
      {with(",\"a\":\"a longer text with \x1F in it\""), not_object},
      {with(",\"a\":\"a longer text with \xC3 in it\""), not_object},
      {with(R"(,"a":["\x"])"), not_object},
      {with(R"(,"a":"\U0041")"), not_object},
      {with(R"(,"a":"\u12")"), not_object},
      {with(R"(,"a":"\ud800")"), not_object},
      {with(R"(,"a":"\ud800\u0041")"), not_object},
      {with(R"(,"a":"\udc00")"), not_object},
      {R"({"o\p":"insert"})", not_object},
      // Numbers and literals.
      {with(",\"a\":1e309"), not_object},
      {with(",\"a\":[-1e400]"), not_object},
      {with(",\"a\":1" + std::string(309, '0')), not_object},
      {with(",\"a\":01"), not_object},
      {with(",\"a\":1."), not_object},
      {with(",\"a\":.5"), not_object},
      {with(",\"a\":+1"), not_object},
      {with(",\"a\":-"), not_object},
      {with(",\"a\":1e"), not_object},
      {with(",\"a\":tru"), not_object},
      {with(",\"a\":nullx"), not_object},
      {with(",\"a\":" + std::string(3000, '[') + std::string(2999, ']')), not_object},
      // The members themselves.
      {R"({"op":1,"db":"D","dataset":"S"})", "no \"op\" member"},
      {R"({"after":{"op":"insert"},"db":"D","dataset":"S"})", "no \"op\" member"},
      {R"({"op":"insert\u0000","db":"D","dataset":"S"})",
       "an unknown \"op\" (insert, update, delete)"},
      {R"({"op":"Insert","db":"D","dataset":"S"})", "an unknown \"op\" (insert, update, delete)"},
      {R"({"op":"insert","db":"D","db":null,"dataset":"S"})", "no \"db\" member"},
      {R"({"op":"insert","db":"D","dataset":["S"]})", "no \"dataset\" member"},
      {with(",\"position\":null"), "a malformed \"position\" member"},
      {with(",\"position\":\"" + pos + "\",\"position\":\"\""), "a malformed \"position\" member"},
      {with(",\"position\":\"" + pos.substr(0, 31) + "\\u0020\""),
       "a malformed \"position\" member"},
  };
  for (const Refused &c : refused) {
    std::string why;
    EXPECT_FALSE(mfb::parse_json_record(c.text, &why)) << c.text;
    EXPECT_EQ(why, c.why) << c.text;
    mfb::RecordFields reused;
    why.clear();
    EXPECT_FALSE(mfb::parse_json_record_into(c.text, &reused, &why)) << c.text;
    EXPECT_EQ(why, c.why) << c.text;
  }
}

// Strings are read in windows of 64 bytes: a byte that ends or interrupts
// one is found at any offset, also where a window or the text ends.
TEST(JsonRecord, SpecialBytesAtEveryOffsetOfALongString) {
  struct Special {
    std::string bytes;
    bool taken;
    std::string decoded;
  };
  const Special specials[] = {
      {"\\n", true, "\n"},
      {"\\u00e9", true, "\xC3\xA9"},
      {"\xC3\xA9", true, "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"\x1F", false, ""},
      {"\xC3(", false, ""},
      {"\"", false, ""},
      {"\\q", false, ""},
  };
  for (size_t k = 0; k < 140; ++k) {
    for (const Special &sp : specials) {
      const std::string head = R"({"op":"insert","dataset":"S","db":")" + std::string(k, 'x');
      const std::string text = head + sp.bytes + std::string(70, 'y') + "\"}";
      std::string why;
      auto f = mfb::parse_json_record(text, &why);
      ASSERT_EQ(f.has_value(), sp.taken) << k << ": " << text;
      if (f) {
        EXPECT_EQ(f->database, std::string(k, 'x') + sp.decoded + std::string(70, 'y'));
      }
      // Cut inside the string.
      EXPECT_FALSE(mfb::parse_json_record(head + sp.bytes, &why)) << k;
    }
  }
}

TEST(SubjectTokens, EncodedReversibly) {
  struct Case {
    std::string name, token;
  };
  const Case cases[] = {
      {"ORDERS", "ORDERS"},     {"PAYROLL.PUB.SYS", "PAYROLL~2EPUB~2ESYS"},
      {"my db", "my~20db"},     {"a*b>c", "a~2Ab~3Ec"},
      {"50~%", "50~7E~25"},     {"\xC3\xA9t\xC3\xA9", "~C3~A9t~C3~A9"},
      {"$SYS", "~24SYS"},       {"", "~"},
      {"-_09azAZ", "-_09azAZ"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(mfb::encode_token(c.name), c.token);
    auto back = mfb::decode_token(c.token);
    ASSERT_TRUE(back) << c.token;
    EXPECT_EQ(*back, c.name);
    EXPECT_TRUE(mfb::valid_subject(mfb::encode_token(c.name), false));
  }
  for (const char *bad : {"~4", "~zz", "~41", "a.b", "x~", ""})
    EXPECT_FALSE(mfb::decode_token(bad)) << bad;
  EXPECT_EQ(mfb::subject_for("quillon", "PAYROLL.PUB.SYS", "EMPLOYEES"),
            "quillon.PAYROLL~2EPUB~2ESYS.EMPLOYEES");
}

TEST(Subjects, Validity) {
  EXPECT_TRUE(mfb::valid_subject("quillon.SALES.*", true));
  EXPECT_TRUE(mfb::valid_subject("quillon.>", true));
  EXPECT_FALSE(mfb::valid_subject("quillon.>", false));
  EXPECT_FALSE(mfb::valid_subject("quillon.>.x", true));
  EXPECT_FALSE(mfb::valid_subject("quillon..x", true));
  EXPECT_FALSE(mfb::valid_subject("quil lon", true));
  EXPECT_FALSE(mfb::valid_subject("a.b*", true));
}

std::vector<std::string> argv_of(std::initializer_list<const char *> words) {
  std::vector<std::string> v{"mfbridge"};
  for (const char *w : words) v.push_back(w);
  return v;
}

TEST(CommandLine, PublishDefaultsAndOptions) {
  auto c = mfb::parse_command_line(argv_of({"publish", "/var/cap/changes.msg"}));
  auto *p = std::get_if<mfb::PublishConfig>(&c);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->conn.servers, std::vector<std::string>{"nats://127.0.0.1:4222"});
  EXPECT_EQ(p->stream, "QUILLON");
  EXPECT_EQ(p->prefix, "quillon");
  EXPECT_EQ(p->replicas, 1);
  EXPECT_EQ(p->capture, "changes_msg");
  EXPECT_FALSE(p->header.logpos);

  c = mfb::parse_command_line(
      argv_of({"publish", "--server", "nats://a:1,nats://b:2", "--stream=S", "--prefix", "site.a",
               "--replicas", "3", "--window=64", "-exthdr", "-yyyy", "-recnum", "--logpos",
               "--capture", "capA", "f.msg"}));
  p = std::get_if<mfb::PublishConfig>(&c);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->conn.servers.size(), 2u);
  EXPECT_EQ(p->stream, "S");
  EXPECT_EQ(p->prefix, "site.a");
  EXPECT_EQ(p->replicas, 3);
  EXPECT_EQ(p->window, 64);
  EXPECT_TRUE(p->header.exthdr && p->header.yyyy && p->header.recnum && p->header.logpos);
  EXPECT_EQ(p->capture, "capA");
  EXPECT_EQ(p->file, "f.msg");
}

TEST(CommandLine, LandDefaults) {
  auto c = mfb::parse_command_line(argv_of({"land", "--idle", "5", "out.msg"}));
  auto *l = std::get_if<mfb::LandConfig>(&c);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->stream, "QUILLON");
  EXPECT_EQ(l->durable, "LAND");
  EXPECT_EQ(l->filter, "");
  EXPECT_EQ(l->idle, 5);
  EXPECT_EQ(l->file, "out.msg");
}

TEST(CommandLine, UsageErrors) {
  struct Case {
    std::vector<std::string> argv;
    std::string complaint;
  };
  const Case cases[] = {
      {argv_of({}), "no command"},
      {argv_of({"send", "f"}), "unknown command"},
      {argv_of({"publish"}), "no message file"},
      {argv_of({"publish", "a", "b"}), "only one"},
      {argv_of({"publish", "--replicas", "0", "f"}), "--replicas"},
      {argv_of({"publish", "--window", "x", "f"}), "--window"},
      {argv_of({"publish", "--duplicate-window", "60", "f"}), "--duplicate-window"},
      {argv_of({"publish", "--prefix", "a.>", "f"}), "--prefix"},
      {argv_of({"publish", "--stream", "a.b", "f"}), "--stream"},
      {argv_of({"publish", "--logpos=1", "f"}), "takes no value"},
      {argv_of({"publish", "--token", "x", "f"}), "unknown option --token"},
      {argv_of({"land", "--filter", "a..b", "f"}), "--filter"},
      {argv_of({"land", "--idle"}), "needs a value"},
      {argv_of({"land", "--json", "f"}), "unknown option --json"},
  };
  for (const Case &c : cases) {
    auto r = mfb::parse_command_line(c.argv);
    auto *e = std::get_if<mfb::UsageError>(&r);
    ASSERT_TRUE(e) << c.complaint;
    EXPECT_NE(e->message.find(c.complaint), std::string::npos) << e->message;
  }
}

TEST(DisplayUrl, HidesCredentials) {
  EXPECT_EQ(mfb::display_url("nats://127.0.0.1:4222"), "nats://127.0.0.1:4222");
  EXPECT_EQ(mfb::display_url("nats://bob:s3cret@host:4222"), "nats://***@host:4222");
  EXPECT_EQ(mfb::display_url("tls://tok3n@host"), "tls://***@host");
}

}  // namespace
