// The tool's own pieces: parsers of what people type, the JSON writer, the
// hex dump and the progress line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/hexdump.h"
#include "tools/json.h"
#include "tools/parse.h"
#include "tools/progress_bar.h"
#include "tools/report.h"
#include "tools/route_options.h"
#include "tools/usage.h"

namespace devcmd::tool {
namespace {

// Hex with 0x and plain decimal are both taken, up to 65535 (0xffff); one more is refused in
// either form. Blanks around the number are dropped, but a sign or trailing letters are not
// accepted. A case whose want is {} must fail and also leave a reason in why.
TEST(ToolParse, Vcid) {
    struct Case {
        const char* text;
        std::optional<uint32_t> want;
    };
    const Case cases[] = {
        {"0x1234", 0x1234}, {"0X00ff", 0xff}, {"4660", 4660},   {"0", 0},     {"65535", 65535},
        {"0xffff", 0xffff}, {"65536", {}},    {"0x10000", {}},  {"", {}},     {"12ab", {}},
        {"0x", {}},         {"-1", {}},       {" 0x10 ", 0x10}, {"0xg1", {}}, {"99999999999999999999", {}},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(ParseVcid(c.text, &why), c.want) << c.text;
        if (!c.want) {
            EXPECT_FALSE(why.empty()) << c.text;
        }
    }
}

TEST(ToolParse, HexBytes) {
    using V = std::vector<uint8_t>;
    EXPECT_EQ(ParseHexBytes("01 02 03 04"), (V{1, 2, 3, 4}));
    EXPECT_EQ(ParseHexBytes("01020304"), (V{1, 2, 3, 4}));
    EXPECT_EQ(ParseHexBytes("0x0102 0xA0b0"), (V{1, 2, 0xa0, 0xb0}));
    // Colon, dash, comma, underscore and white space all separate bytes, even mixed.
    EXPECT_EQ(ParseHexBytes("de:ad-be,ef_00\n\t11\r\n"), (V{0xde, 0xad, 0xbe, 0xef, 0, 0x11}));
    // Empty input succeeds with no bytes; it is not a refusal.
    EXPECT_EQ(ParseHexBytes(""), V{});
    std::string why;
    EXPECT_FALSE(ParseHexBytes("1 2", &why));  // two half bytes, not 0x12
    EXPECT_NE(why.find("odd"), std::string::npos);
    EXPECT_FALSE(ParseHexBytes("0102zz", &why));
    EXPECT_FALSE(ParseHexBytes("012", &why));
}

TEST(ToolParse, MacAndRemote) {
    auto m = ParseMac("02:00:5E:10:00:ff");
    ASSERT_TRUE(m);
    EXPECT_EQ(FormatMac(*m), "02:00:5e:10:00:ff");
    EXPECT_TRUE(ParseMac("02-00-5e-10-00-ff"));
    EXPECT_TRUE(ParseMac("02005e1000ff"));
    for (const char* bad : {"02:00:5e:10:00", "02:00:5e:10:00:ff:01", "02:00-5e:10:00:ff",
                            "0g:00:5e:10:00:ff", "02005e1000f", ""}) {
        EXPECT_FALSE(ParseMac(bad)) << bad;
    }
    // Of the four lines only two hold an address: a comment line and a blank one are skipped, and
    // so are indentation and a trailing comment.
    auto list = ParseMacList("# devices\n02:00:00:00:00:01\n\n  02:00:00:00:00:02  # second\n");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 2u);
    std::string why;
    EXPECT_FALSE(ParseMacList("02:00:00:00:00:01\nnot-a-mac\n", &why));
    EXPECT_NE(why.find("line 2"), std::string::npos) << why;

    auto r = ParseRemoteAddr("0102030405060708");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0], 1);
    EXPECT_EQ((*r)[7], 8);
    EXPECT_TRUE(ParseRemoteAddr("01:02:03:04:05:06:07:08"));
    EXPECT_FALSE(ParseRemoteAddr("01020304050607"));      // 7 bytes
    EXPECT_FALSE(ParseRemoteAddr("010203040506070809"));  // 9 bytes
}

TEST(ToolParse, Endpoints) {
    // The second argument says whether the port is required; when it is not, a missing port comes
    // back as 0.
    auto e = ParseEndpoint("127.0.0.1:50100", true);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ip, "127.0.0.1");
    EXPECT_EQ(e->port, 50100);
    EXPECT_FALSE(ParseEndpoint("127.0.0.1", true));
    auto bare = ParseEndpoint("10.0.0.2", false);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->port, 0);
    // The port must be decimal and at most 65535, and the address four octets without leading
    // zeros; a host name is refused.
    for (const char* bad : {"127.0.0.1:65536", "127.0.0.1:0x10", "127.0.0.1:", "256.0.0.1:1", "1.2.3:4",
                            "01.2.3.4:5", "1.2.3.4.5:6", "host:80", "1.2.3.4:-1"}) {
        EXPECT_FALSE(ParseEndpoint(bad, true)) << bad;
    }
    EXPECT_TRUE(IsDottedIpv4("255.255.255.255"));
    EXPECT_TRUE(IsDottedIpv4("0.0.0.0"));
    EXPECT_FALSE(IsDottedIpv4("1.2.3.4 "));
}

TEST(ToolJson, EscapesEveryStringSoundly) {
    std::string out;
    // The length is given so that all 11 bytes count. 0x7f is escaped too, although JSON does not
    // ask for it.
    AppendJsonString(out, std::string("a\"b\\c\nd\te\x01\x7f", 11));
    EXPECT_EQ(out, "\"a\\\"b\\\\c\\nd\\te\\u0001\\u007f\"");
    out.clear();
    AppendJsonString(out, "pts/9 is not Available\n");
    EXPECT_EQ(out, "\"pts/9 is not Available\\n\"");
    out.clear();
    AppendJsonString(out, "caf\xc3\xa9");  // valid UTF-8 passes through
    EXPECT_EQ(out, "\"caf\xc3\xa9\"");
    out.clear();
    // A lone continuation byte, a cut sequence, an overlong form and a
    // surrogate are not UTF-8: each byte is escaped on its own.
    AppendJsonString(out, "\x80|\xc3|\xc0\xaf|\xed\xa0\x80");
    // The bars show where each case ends: c0 af is an overlong slash, ed a0 80 the surrogate
    // U+D800.
    EXPECT_EQ(out, "\"\\u0080|\\u00c3|\\u00c0\\u00af|\\u00ed\\u00a0\\u0080\"");
    out.clear();
    // Without the explicit length the string would end at the zero byte and be empty.
    AppendJsonString(out, std::string("\0z", 2));
    EXPECT_EQ(out, "\"\\u0000z\"");
}

TEST(ToolJson, DocumentsKeepTheirOrder) {
    Json doc = Json::MakeObject();
    doc.Set("ok", false);
    doc.Set("result", 90017);
    Json err = Json::MakeObject();
    err.Set("code", 90017);
    err.Set("message", "No Response");
    doc.Set("error", std::move(err));
    Json list = Json::MakeArray();
    list.Push(1);
    list.Push(nullptr);
    list.Push("x");
    doc.Set("list", std::move(list));
    doc.Set("result", 90016);  // replaces in place
    doc.Set("ratio", 0.5);
    EXPECT_EQ(doc.Dump(),
              "{\"ok\":false,\"result\":90016,\"error\":{\"code\":90017,\"message\":\"No Response\"},"
              "\"list\":[1,null,\"x\"],\"ratio\":0.5}");
    ASSERT_NE(doc.Find("error"), nullptr);
    EXPECT_EQ(doc.Find("missing"), nullptr);
    EXPECT_EQ(Json(Json::Array{}).Dump(true), "[]");
    // JSON has no infinity, so null stands in for it.
    EXPECT_EQ(Json(1.0 / 0.0).Dump(), "null");
}

TEST(ToolJson, ParsesWhatItWrites) {
    Json doc = Json::MakeObject();
    // The lone 0x80 is written as an escape and must come back as the same single byte, while c3
    // a9 travels as it is.
    doc.Set("text", std::string("a\"\\\n\x01\x80\xc3\xa9", 8));
    doc.Set("n", -90017);
    // 2^32 - 1 does not fit a signed 32-bit integer, so AsInt must be wider.
    doc.Set("big", 4294967295u);
    doc.Set("f", 1.25);
    Json arr = Json::MakeArray();
    arr.Push(true);
    arr.Push(Json::MakeObject());
    doc.Set("arr", std::move(arr));
    for (bool pretty : {false, true}) {
        auto back = Json::Parse(doc.Dump(pretty));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->Dump(), doc.Dump());
        EXPECT_EQ((*back)["n"].AsInt(), -90017);
        EXPECT_EQ((*back)["big"].AsInt(), 4294967295);
        EXPECT_EQ((*back)["text"].AsString(), doc["text"].AsString());
        EXPECT_TRUE((*back)["arr"][0].AsBool());
        // A missing key yields a null value that can be indexed again.
        EXPECT_TRUE((*back)["missing"]["deeper"].IsNull());
    }
    // The first escape becomes the one raw byte e9, the reverse of how the writer escapes stray
    // bytes. The pair d83d de00 joins to U+1F600, written as four bytes of UTF-8.
    auto u = Json::Parse("\"\\u00e9\\ud83d\\ude00\"");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->AsString(), "\xe9\xf0\x9f\x98\x80");
    // Among these are a trailing comma, a missing colon, an unknown escape, two values in one
    // text, a low surrogate alone and a very deep nest of arrays.
    for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "\"\\x\"", "01x", "1 2", "\"\\udc00\"", "nul",
                            "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]"
                            "]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"}) {
        EXPECT_FALSE(Json::Parse(bad)) << bad;
    }
}

TEST(ToolHexDump, Layout) {
    std::vector<uint8_t> data(20);
    // The bytes run from 0x41, the letter A, so both columns are easy to compare; the zero must
    // show as a dot.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x41 + i);
    data[3] = 0x00;
    const std::string d = HexDump(data.data(), data.size(), "");
    // 20 bytes fill one row of 16 and leave 4; the short row is padded so that the text column
    // lines up. Offsets are hex, so 0010 is byte 16.
    EXPECT_EQ(d,
              "0000  41 42 43 00 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABC.EFGHIJKLMNOP|\n"
              "0010  51 52 53 54                                       |QRST|\n");
    EXPECT_EQ(HexDump(nullptr, 0, "  "), "  (empty)\n");
}

TEST(ToolProgress, LineShowsEveryFigure) {
    ProgressLine l;
    l.label = "udp 127.0.0.1:50100";
    l.bytesTotal = 2 * 1024 * 1024;
    l.bytesDone = 1024 * 1024;
    l.chunksTotal = 2048;
    l.chunksDone = 1024;
    l.segment = 2;
    l.segments = 3;
    l.elapsedSec = 2.0;
    const std::string s = RenderProgressLine(l, 120);
    EXPECT_NE(s.find(" 50%"), std::string::npos) << s;
    EXPECT_NE(s.find("1.00/2.00 MiB"), std::string::npos) << s;
    EXPECT_NE(s.find("chunk 1024/2048"), std::string::npos) << s;
    EXPECT_NE(s.find("seg 2/3"), std::string::npos) << s;
    EXPECT_NE(s.find("512.0 KiB/s"), std::string::npos) << s;
    EXPECT_NE(s.find("2.0 s left"), std::string::npos) << s;
    EXPECT_LE(s.size(), 120u);
    l.state = "failed 90062";
    EXPECT_NE(RenderProgressLine(l, 120).find("failed 90062 in 2.0 s"), std::string::npos);
    EXPECT_LE(RenderProgressLine(l, 30).size(), 40u);  // narrow terminals get at least 40 columns
    // 80 columns: every figure still shows, in short words.
    l.state.clear();
    const std::string narrow = RenderProgressLine(l, 80);
    EXPECT_LE(narrow.size(), 80u);
    for (const char* part : {" 50%", "1.00/2.00 MiB", "c1024/2048", "s2/3", "512K/s", "ETA 2.0s"})
        EXPECT_NE(narrow.find(part), std::string::npos) << part << " in " << narrow;
    EXPECT_EQ(FormatDuration(3725), "1:02:05");
    EXPECT_EQ(FormatDuration(83), "1:23");
    EXPECT_EQ(FormatDuration(0.333), "0.3 s");
    // A finished job's time says something for short jobs too (not "0.0 s").
    for (const auto& [sec, text] : std::vector<std::pair<double, std::string>>{
             {0.0123, "12 ms"}, {0.00734, "7.3 ms"}, {0.412, "412 ms"}, {4.2, "4.2 s"}, {83, "1:23"}})
        EXPECT_EQ(FormatElapsed(sec), text) << sec;
    EXPECT_EQ(FormatBytes(812), "812 B");
    EXPECT_EQ(FormatBytePair(300, 2048), "0.3/2.0 KiB");
}

// A label gives way to the figures, but what tells the devices apart (the
// address with its port) stays whole as long as there is any room.
TEST(ToolProgress, LabelsKeepTheAddress) {
    struct Case {
        const char* label;
        int width;
        const char* shown;
    };
    // Where 79 columns are too few, the leading word goes and the address stays; the bracket in
    // shown proves that the address was not cut at its end. At 100 columns the word remote fits
    // again.
    for (const Case& c : {Case{"udp 127.0.0.1:50100", 120, "udp 127.0.0.1:50100 ["},
                          Case{"udp 127.0.0.1:50100", 79, "127.0.0.1:50100 ["},
                          Case{"remote 0102030405060708", 79, "0102030405060708 ["},
                          Case{"remote 0102030405060708", 100, "remote 0102030405060708 ["},
                          Case{"02:00:00:00:00:01", 79, "02:00:00:00:00:01 ["}}) {
        ProgressLine l;
        l.label = c.label;
        l.bytesTotal = 870000;
        l.bytesDone = 870000;
        l.chunksTotal = 850;
        l.chunksDone = 850;
        l.segment = 2;
        l.segments = 2;
        l.elapsedSec = 0.3;
        l.state = "done";
        const std::string s = RenderProgressLine(l, c.width);
        EXPECT_NE(s.find(c.shown), std::string::npos) << c.width << ": " << s;
        EXPECT_LE(s.size(), static_cast<size_t>(c.width));
    }
}

TEST(ToolUsage, ClosestWord) {
    const std::vector<std::string> subs = {"ports", "addrs", "cmd", "arp", "firmup", "sim", "demo"};
    // A misspelling, swapped letters and a bare beginning each find their word; a text too far
    // from all of them gives an empty answer instead of a wild guess.
    EXPECT_EQ(ClosestWord("firmwre", subs), "firmup");
    EXPECT_EQ(ClosestWord("prots", subs), "ports");
    EXPECT_EQ(ClosestWord("fir", subs), "firmup");
    EXPECT_EQ(ClosestWord("frobnicate", subs), "");
    EXPECT_EQ(ClosestWord("--udpp", {"--udp", "--serial", "--vcid"}), "--udp");
}

TEST(ToolReport, CodesAndMessages) {
    EXPECT_EQ(DescribeCode(90017), "No Response");
    EXPECT_EQ(DescribeCode(90062), "Firm Size or SeqNum is Invalid");
    EXPECT_EQ(DescribeCode(90061), "Invalid Firmware Size");
    EXPECT_EQ(DescribeCode(91001), "Operation cancelled");
    // 111 is ECONNREFUSED on Linux: system error numbers pass through the same function as the
    // library's codes.
    EXPECT_EQ(DescribeCode(111), "Connection refused");
    EXPECT_EQ(OneLine("pts/9 is not Available\n"), "pts/9 is not Available");
    EXPECT_EQ(OneLine("Invalid ByteSize  6 \n"), "Invalid ByteSize  6");
}

}  // namespace
}  // namespace devcmd::tool

// /proc/consoles names each console first and gives its device number last;
// a serial port is the console when its device number is one of them.
TEST(ToolRoute, ConsoleFromProcConsoles) {
    const std::string consoles =
        "tty0                 -WU (E  p  )    4:7\n"
        "ttyS0                -W- (EC p a)    4:64\n"
        "ttyUSB1              -W- (E    a)  188:1\n";
    struct Case {
        unsigned major, minor;
        const char* console;
    };
    const Case cases[] = {
        {4, 64, "ttyS0"}, {4, 65, ""}, {188, 1, "ttyUSB1"}, {188, 0, ""}, {4, 7, "tty0"}, {64, 4, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + ":" + std::to_string(c.minor));
        EXPECT_EQ(devcmd::tool::ConsoleNamed(consoles, c.major, c.minor), c.console);
    }
    EXPECT_EQ(devcmd::tool::ConsoleNamed("", 4, 64), "");
    EXPECT_EQ(devcmd::tool::ConsoleNamed("ttyS0 -W- (EC p a) 4:64x\nbroken\n\n   \n", 4, 64), "");
}
