// Engine switches: the parser's cases, values, argument files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "engine/core/Messages.h"
#include "engine/core/Switches.h"
#include "platform/Config.h"

namespace {

// Switches the cases below use, beyond those of the command front end.
const u32 kEnabled[] = {SW_ARG, SW_DBG, SW_LVL, SW_PAM, SW_AMW, SW_CBS, SW_BBR, SW_CEC, SW_DCS, SW_DPC,
                        SW_EPC, SW_EPF, SW_IPE, SW_IRE, SW_RAV, SW_OMIT, SW_ODL, SW_TTLMIN, SW_TTL, SW_TCD,
                        SW_MFS, SW_NBS, SW_I24, SW_USG, SW_LOG, SW_ERR, SW_IEB, SW_UEB};

// Test fixture that gives each test a newly built switch set with the kEnabled rows switched on.
// Several tests call TearDown and SetUp by hand to get an empty set in mid-test. The two temporary
// directories belong to the fixture object, not to SetUp, so argument files written before such a
// reset can still be read after it.
class Switches : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set ahead of ReloadConfig so that the variable already names this test's own directory when
    // the configuration is loaded again.
    setenv("ZK_STATE", state.path().c_str(), 1);
    platform::ReloadConfig();
    // The tests compare whole message and help texts, so the language resources must be loaded
    // before anything is parsed.
    ASSERT_TRUE(LoadLanguageResources(GetResourceFileData(), GetResourceFileLength(), false));
    set = new SWITCH_SET();
    g_switchSet = set;
    // NMD is deliberately absent from the list: the "/NMD" parse case and the IsEnabled checks
    // need a switch that is in the table but off.
    for (u32 id : kEnabled) set->Enable(id);
  }
  // Clears the global before the delete, so g_switchSet never points at a freed set. Each manual
  // call must be followed by SetUp, because the framework runs TearDown once more at the end of
  // the test.
  void TearDown() override {
    g_switchSet = nullptr;
    delete set;
  }

  // What one parse gave back. The flag answered separates a null return from an empty text: "/LVL"
  // alone fails with code 2 and a text that is present but empty.
  struct Result {
    u32 code = 0;
    bool answered = false;
    std::string text;
  };
  // Runs the set's parser as if the words followed the program path on a command line. The
  // pointers in argv are taken only after the vector is complete, since growing it could move the
  // strings. Those strings end with this call, so tests that use GetArgs or GetProgramPath
  // afterwards depend on the set keeping its own copies.
  Result Parse(const std::vector<std::string>& words) {
    std::vector<std::string> all = {"C:\\ZK\\zkaccess.exe"};
    all.insert(all.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& w : all) argv.push_back(w.data());
    Result r;
    // No test expects 99, so a parse that leaves the code unwritten shows up as a mismatch.
    r.code = 99;
    char* text = set->Parse(static_cast<u32>(argv.size()), argv.data(), &r.code, 0);
    if (text) {
      r.answered = true;
      r.text = text;
      // The returned text is a heap block that the caller owns and must release with free.
      std::free(text);
    }
    return r;
  }
  std::string Value(u32 id) {
    char buf[260];
    return set->GetString(id, buf, sizeof buf) == ZK_OK ? buf : "<none>";
  }
  std::string WriteArgs(const std::string& name, const std::string& body) {
    std::string path = dir.File(name);
    zktest::WriteFile(path, body);
    return path;
  }

  zktest::TempDir state;
  zktest::TempDir dir;
  SWITCH_SET* set = nullptr;
};

// Runs each command line on a fresh set and checks code, message text and, where an id is given,
// the stored value. With several errors only the first is reported: "/XYZ /LVL=9" names XYZ alone.
TEST_F(Switches, ParseCases) {
  struct Case {
    std::vector<std::string> words;
    u32 code;          // 0: accepted
    std::string text;  // the messages, one per line
    u32 id;            // a switch to look at (0: none)
    std::string value; // its value ("<none>" when it has none)
  };
  const std::string longPath(300, 'p');
  // Values are read back as text, so "512K" keeps its suffix and "0x7" its prefix. MFS is the
  // exception: zero in either notation is stored as 18446744073709551614, which is 2^64 - 2.
  // Limits apply after the suffix is worked out: 2G is 2147483648, above the DCS limit of
  // 1073741824. For file names the limit is pinned from both sides, with 259 characters accepted
  // and 300 refused.
  const Case cases[] = {
      {{"/ttlmin=5"}, 0, "", SW_TTLMIN, "5"},
      {{"/TTL=5"}, 0, "", SW_TTL, "5"},
      {{"/TTLMINX=5"}, 2, "", SW_TTLMIN, "<none>"},
      {{"/LVL:7"}, 0, "", SW_LVL, "7"},
      {{"-lvl=0x7"}, 0, "", SW_LVL, "0x7"},
      {{"/LVL=8"}, 2, "Switch LVL requires a <Number> value which is 7 or less.\n", SW_LVL, "<none>"},
      {{"/LVL=0x"}, 2, "Switch LVL requires a <Number> value.\n", 0, ""},
      {{"/LVL=abc"}, 2, "Switch LVL requires a <Number> value.\n", 0, ""},
      {{"/LVL="}, 2, "Switch LVL requires a <Number> value.\n", 0, ""},
      {{"/LVL"}, 2, "", 0, ""},
      {{"/LVL5"}, 2, "", 0, ""},
      {{"/DCS=512K"}, 0, "", SW_DCS, "512K"},
      {{"/DCS=2G"}, 2, "Switch DCS requires a <Number> value which is 1073741824 or less.\n", 0, ""},
      {{"/MFS=0"}, 0, "", SW_MFS, "18446744073709551614"},
      {{"/MFS=0x0"}, 0, "", SW_MFS, "18446744073709551614"},
      {{"/MFS=12M"}, 0, "", SW_MFS, "12M"},
      {{"/TCD=230.1.2.3"}, 0, "", SW_TCD, "230.1.2.3"},
      {{"/TCD=10.1.2.3"}, 2, "Switch TCD requires an <IP-Address> which is 224.0.0.0 or greater.\n", 0, ""},
      {{"/TCD=240.1.2.3"}, 2, "Switch TCD requires an <IP-Address> which is 239.255.255.255 or less.\n", 0, ""},
      {{"/TCD=230.1.2"}, 2, "Switch TCD requires an <IP-Address> value\n", 0, ""},
      {{"/NBS", "/CBS"}, 2, "Can't use both CBS and NBS\n", 0, ""},
      {{"/IEB", "/UEB"}, 2, "Can't use both IEB and UEB\n", 0, ""},
      {{"/I24", "/I24"}, 0, "", 0, ""},
      {{"/NBS", "/NBS"}, 2, "Switch NBS is used twice.\n", 0, ""},
      {{"/USG=a", "/USG=b"}, 0, "", SW_USG, "b"},   // repeatable: the last value stays
      {{"/XYZ"}, 2, "Switch XYZ is unknown.\n", 0, ""},
      {{"/NMD"}, 2, "Switch NMD is unknown.\n", 0, ""},   // known but not enabled
      {{"/XYZ", "/NBS", "/NBS"}, 2, "Switch XYZ is unknown.\n", 0, ""},
      {{"/XYZ", "/LVL=9"}, 2, "Switch XYZ is unknown.\n", SW_LVL, "<none>"},
      {{"/NBSX"}, 2, "Switch NBS cannot have a value.\n", 0, ""},
      {{"-dbg"}, 0, "", SW_DBG, "<none>"},
      {{"/DBG="}, 2, "", 0, ""},
      {{"/DBG:C:\\x.txt"}, 0, "", SW_DBG, "C:\\x.txt"},
      {{"/ODL=ABC"}, 2, "Switch ODL requires a value which is at most 2 characters long.\n", 0, ""},
      {{"/ODL="}, 2, "Switch ODL requires a <String> value.\n", 0, ""},
      {{"/OMIT=0"}, 2, "Switch OMIT requires a <Number> value which is 1 or greater.\n", 0, ""},
      {{"/LOG=" + longPath}, 2, "Switch LOG requires a value which is at most 259 characters long.\n", SW_LOG, "<none>"},
      {{"/DBG=" + longPath}, 2, "Switch DBG requires a value which is at most 259 characters long.\n", 0, ""},
      {{"/LOG=" + std::string(259, 'q')}, 0, "", SW_LOG, std::string(259, 'q')},
      {{"/LOG="}, 2, "Switch LOG requires a <FileName> value.\n", 0, ""},
      {{"/AMW", "/CEC", "/LVL=3"}, 0, "", SW_LVL, "3"},
  };
  for (const Case& c : cases) {
    // Replaces the set that SetUp or the previous case left behind. Without this, bits from one
    // case would turn into duplicate or conflict errors in the next.
    TearDown();
    SetUp();
    Result r = Parse(c.words);
    std::string label = c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : "");
    EXPECT_EQ(r.code, c.code) << label;
    // A text comes back exactly when the code is not 0, even if that text is empty.
    EXPECT_EQ(r.answered, c.code != 0) << label;
    EXPECT_EQ(r.text, c.text) << label;
    if (c.id) {
      EXPECT_EQ(Value(c.id), c.value) << label;
    }
  }
}

TEST_F(Switches, BitsAndValues) {
  Result r = Parse({"/ttlmin=5", "/NBS", "/DCS=512K"});
  EXPECT_EQ(r.code, 0u);
  EXPECT_TRUE(set->IsSet(SW_TTLMIN));
  EXPECT_FALSE(set->IsSet(SW_TTL));
  EXPECT_TRUE(set->IsSet(SW_NBS));
  u32 n = 0;
  EXPECT_EQ(set->GetNumber(SW_DCS, &n), ZK_OK);
  // GetNumber applies the suffix that GetString leaves in place: 512 * 1024 = 524288.
  EXPECT_EQ(n, 524288u);
  EXPECT_EQ(set->GetNumber(SW_TTLMIN, &n), ZK_OK);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(set->GetNumber(SW_NBS, &n), ZK_SW_NO_VALUE_KIND);
  EXPECT_EQ(set->GetNumber(SW_LVL, &n), ZK_SW_NOT_SET);
  EXPECT_EQ(set->GetNumber(0x0FFFFFFF, &n), ZK_SW_NO_SUCH_ID);
  // A null output pointer gives status 6, and GetString does the same for a null buffer.
  EXPECT_EQ(set->GetNumber(SW_LVL, nullptr), 6u);
  EXPECT_EQ(set->GetProgramDrive(), 'C');
  EXPECT_STREQ(set->GetProgramPath(), "C:\\ZK\\zkaccess.exe");
  // A failed value still sets the bit during a parse, but is not stored.
  r = Parse({"/LVL=9"});
  EXPECT_TRUE(set->IsSet(SW_LVL));
  // The bit is set but no value was stored, hence ZK_SW_BAD_VALUE here and not ZK_SW_NOT_SET.
  EXPECT_EQ(set->GetNumber(SW_LVL, &n), ZK_SW_BAD_VALUE);
  EXPECT_EQ(set->Clear(SW_NBS), ZK_OK);
  EXPECT_FALSE(set->IsSet(SW_NBS));
}

// Covers direct access without the parser. Unlike a parse, a Set that is rejected leaves the
// switch's bit clear.
TEST_F(Switches, SetGetAndBounds) {
  EXPECT_EQ(set->Set(0x0FFFFFFF, "x"), ZK_SW_NO_SUCH_ID);
  EXPECT_EQ(set->Set(SW_LVL, "9"), ZK_SW_REJECTED);
  EXPECT_FALSE(set->IsSet(SW_LVL));
  EXPECT_EQ(set->Set(SW_LVL, "4"), ZK_OK);
  EXPECT_TRUE(set->IsSet(SW_LVL));
  EXPECT_EQ(set->Set(SW_NBS, "x"), ZK_SW_NO_VALUE_KIND);
  EXPECT_EQ(set->Set(SW_PAM, "0x100000000"), ZK_OK);
  u32 n = 0;
  // 0x100000000 is one more than 32 bits can hold. GetNumber reports a bad value and writes the
  // largest u32, while GetNumber64 returns the number whole.
  EXPECT_EQ(set->GetNumber(SW_PAM, &n), ZK_SW_BAD_VALUE);
  EXPECT_EQ(n, 0xFFFFFFFFu);
  u64 big = 0;
  EXPECT_EQ(set->GetNumber64(SW_PAM, &big), ZK_OK);
  EXPECT_EQ(big, 0x100000000ull);
  // GetString honours the caller's buffer.
  EXPECT_EQ(set->Set(SW_LOG, "abcdef"), ZK_OK);
  char small[4] = "zz";
  // "abcdef" needs 7 bytes and only 4 are offered. The value is not cut short: the buffer is
  // emptied, which the initial "zz" makes visible.
  EXPECT_EQ(set->GetString(SW_LOG, small, sizeof small), ZK_SW_BAD_VALUE);
  EXPECT_STREQ(small, "");
  char buf[260];
  EXPECT_EQ(set->GetString(SW_LOG, buf, sizeof buf), ZK_OK);
  EXPECT_STREQ(buf, "abcdef");
  EXPECT_EQ(set->GetString(SW_LOG, nullptr, 10), 6u);
  EXPECT_EQ(set->GetString(SW_CMD, buf, sizeof buf), ZK_SW_NOT_SET);
  // Asked before and after NBS is set, which shows that the set bit is tested before the kind of
  // switch. The earlier Set with "x" failed and so left the bit clear.
  EXPECT_EQ(set->GetString(SW_NBS, buf, sizeof buf), ZK_SW_NOT_SET);
  ASSERT_EQ(set->Set(SW_NBS, nullptr), ZK_OK);
  EXPECT_EQ(set->GetString(SW_NBS, buf, sizeof buf), ZK_SW_NO_VALUE_KIND);
  ASSERT_EQ(set->Set(SW_DBG, nullptr), ZK_OK);
  // DBG may stand without a value, so setting it with null succeeds, but there is then no text to
  // return.
  EXPECT_EQ(set->GetString(SW_DBG, buf, sizeof buf), ZK_SW_BAD_VALUE);
  std::string tooLong(260, 'x');
  EXPECT_EQ(set->Set(SW_ERR, tooLong.c_str()), ZK_SW_REJECTED);
  EXPECT_FALSE(set->IsSet(SW_ERR));
  // Table operations.
  EXPECT_TRUE(set->IsEnabled(SW_ARG));
  EXPECT_FALSE(set->IsEnabled(SW_NMD));
  set->Enable(SW_NMD);
  EXPECT_TRUE(set->IsEnabled(SW_NMD));
  set->Disable(SW_NMD);
  EXPECT_FALSE(set->IsEnabled(SW_NMD));
  EXPECT_FALSE(set->IsEnabled(0x0FFFFFFF));
}

// Guards rules that the lookup depends on; run it after adding or moving a row.
TEST_F(Switches, TableShape) {
  u32 count = 0;
  SWITCH_DEF* t = GetSwitchTable(&count);
  ASSERT_EQ(count, 128u);
  for (u32 i = 0; i < count; ++i) {
    // The low 28 bits hold the switch's bit and the top four its group, so two rows may share a
    // bit if their groups differ. The value 0x0FFFFFFF has many bits set and breaks this rule,
    // which is why other tests use it as an id that no row has.
    u32 bits = t[i].id & 0x0FFFFFFF;
    EXPECT_TRUE(bits != 0 && (bits & (bits - 1)) == 0) << t[i].name;   // one bit in its group
    // Only earlier rows are compared, because order decides: TTLMIN has to stand before TTL, or
    // "/TTLMIN=5" would match TTL first.
    for (u32 k = 0; k < i; ++k) {
      EXPECT_NE(t[i].id, t[k].id) << t[i].name << " " << t[k].name;
      // A name that begins a later one would hide it from the prefix rule.
      EXPECT_FALSE(std::strncmp(t[k].name, t[i].name, std::strlen(t[k].name)) == 0)
          << t[k].name << " hides " << t[i].name;
    }
  }
  EXPECT_STREQ(t[0].name, "800");
  EXPECT_STREQ(t[127].name, "SWP");
  EXPECT_EQ(FindSwitchRow(SW_ARG), 10u);
}

TEST_F(Switches, HelpTexts) {
  Result r = Parse({"abc"});
  // A word with no leading slash or dash gives code 4 with the help text, whereas asking for help
  // gives code 1.
  EXPECT_EQ(r.code, 4u);
  EXPECT_EQ(r.text.substr(0, 1), "\n");
  EXPECT_NE(r.text.find("/ARG=<Filename>   Read additional command line arguments from a file\n"), std::string::npos)
      << r.text;
  EXPECT_NE(r.text.find("/DBG[=<Filename>] Enable debug messages\n"), std::string::npos) << r.text;
  // LVL is enabled by the fixture, yet the ordinary help leaves it out; "/?*" below does list it.
  EXPECT_EQ(r.text.find("/LVL"), std::string::npos);   // not listed
  r = Parse({"/?*"});
  EXPECT_EQ(r.code, 1u);
  EXPECT_NE(r.text.find("/LVL=<Number>     Debug level\n"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("/ODL=<String>     Omit Drive Letter when matching partitions to drive letters\n"),
            std::string::npos);
  r = Parse({"/h"});
  EXPECT_EQ(r.code, 1u);
  EXPECT_EQ(r.text.find("/LVL"), std::string::npos);
  r = Parse({"/HELP"});   // case matters here: an unknown switch
  EXPECT_EQ(r.code, 2u);
  // A long help text wraps at 61 characters under an 18-blank indent.
  set->Enable(SW_FEX);
  char* full = set->GetHelpText(1);
  std::string text = full;
  std::free(full);
  size_t at = text.find("/FEX");
  ASSERT_NE(at, std::string::npos);
  // Cuts out one entry, up to the next line that starts with a slash. Continuation lines start
  // with blanks and so stay inside it. The first line carries 60 characters of text; a blank and
  // "0x0F" would make it 65, past the limit.
  std::string entry = text.substr(at, text.find("\n/", at) - at);
  EXPECT_EQ(entry,
            "/FEX              Force 0x05 EXtended partition over 1024 cylinders instead of\n"
            "                  0x0F (ExtendedX)");
}

TEST_F(Switches, ArgumentFiles) {
  // Comment lines start with # or ;, also after blanks, and are dropped up to the line's end, so
  // the LVL=1 in the first one has no effect. The count of 3 is the program path and two words:
  // the /ARG word itself is replaced by the file's content.
  std::string a = WriteArgs("a.txt", "/DBG\n# a comment /LVL=1\n  ; another\n/LVL=5\n");
  Result r = Parse({"/ARG=" + a});
  EXPECT_EQ(r.code, 0u) << r.text;
  u32 count = 0;
  char** args = nullptr;
  set->GetArgs(&count, &args);
  ASSERT_EQ(count, 3u);
  EXPECT_STREQ(args[1], "/DBG");
  EXPECT_STREQ(args[2], "/LVL=5");
  EXPECT_EQ(Value(SW_ARG), a);

  // Quotes are removed and protect the blanks between them, but a tab inside them still becomes a
  // blank.
  std::string q = WriteArgs("q.txt", "/DBG=\"C:\\my\tdir\\x.txt\"   /USG=\"a  b\"\n");
  TearDown();
  SetUp();
  r = Parse({"-arg:" + q});
  EXPECT_EQ(r.code, 0u) << r.text;
  EXPECT_EQ(Value(SW_DBG), "C:\\my dir\\x.txt");
  EXPECT_EQ(Value(SW_USG), "a  b");

  setenv("ZK_TEST_LEVEL", "3", 1);
  unsetenv("ZK_TEST_NOPE");
  // A name between percent signs is replaced only if the variable exists; otherwise the text
  // stays, signs included. A lone % is plain text and does not pair with one on the next line.
  std::string e = WriteArgs("e.txt", "/LVL=%ZK_TEST_LEVEL% /USG=%ZK_TEST_NOPE% /ERR=%ZK\n/DBG=%ZK\"a b\"\n");
  TearDown();
  SetUp();
  r = Parse({"/ARG=" + e});
  EXPECT_EQ(r.code, 0u) << r.text;
  EXPECT_EQ(Value(SW_LVL), "3");
  EXPECT_EQ(Value(SW_USG), "%ZK_TEST_NOPE%");
  EXPECT_EQ(Value(SW_ERR), "%ZK");
  EXPECT_EQ(Value(SW_DBG), "%ZKa b");

  // Files named inside files are read in turn; ARG keeps the last one read.
  std::string inner = WriteArgs("inner.txt", "/TTL=9");
  std::string outer = WriteArgs("outer.txt", "/LVL=2 /ARG=" + inner);
  TearDown();
  SetUp();
  r = Parse({"/ARG=" + outer, "/NBS"});
  EXPECT_EQ(r.code, 0u) << r.text;
  EXPECT_EQ(Value(SW_LVL), "2");
  EXPECT_EQ(Value(SW_TTL), "9");
  EXPECT_EQ(Value(SW_ARG), inner);
  // Words from files go to the end of the list, behind the rest of the command line: /NBS comes
  // first although it followed /ARG, then the outer file's word, then the inner one's.
  set->GetArgs(&count, &args);
  ASSERT_EQ(count, 4u);
  EXPECT_STREQ(args[1], "/NBS");
  EXPECT_STREQ(args[2], "/LVL=2");
  EXPECT_STREQ(args[3], "/TTL=9");

  TearDown();
  SetUp();
  r = Parse({"/ARG=" + dir.File("missing.txt"), "/NBS"});
  EXPECT_EQ(r.code, 2u);
  EXPECT_EQ(r.text, "Switch ARG requires a <FileName> value.\n");
  // A file that can't be read does not stop the parse; the words after it still take effect.
  EXPECT_TRUE(set->IsSet(SW_NBS));

  // An over-long path is refused as a bad value, even when the host has the file.
  std::string deep = dir.path();
  // The path grows by short components because common file systems limit a single name to 255
  // bytes. The result is well past the 259 characters allowed for a value.
  while (deep.size() < 280) {
    deep += "/dddddddddddddddddddddddddddddd";
    zktest::Run("mkdir -p " + zktest::Quote(deep));
  }
  std::string far = deep + "/args.txt";
  zktest::WriteFile(far, "/LVL=1");
  TearDown();
  SetUp();
  r = Parse({"/ARG=" + far, "/NBS"});
  EXPECT_EQ(r.code, 2u);
  EXPECT_EQ(r.text, "Switch ARG requires a value which is at most 259 characters long.\n");
  EXPECT_FALSE(set->IsSet(SW_LVL));
  // Here the bit stays clear, unlike LVL after "/LVL=9", where the failed value still sets it.
  EXPECT_FALSE(set->IsSet(SW_ARG));
}

// A cycle must end in the same error as an unreadable file and must not loop.
TEST_F(Switches, ArgumentFileThatIncludesItself) {
  std::string self = dir.File("self.txt");
  zktest::WriteFile(self, "/NBS /ARG=" + self + "\n");
  Result r = Parse({"/ARG=" + self});
  EXPECT_EQ(r.code, 2u);
  EXPECT_EQ(r.text, "Switch ARG requires a <FileName> value.\n");

  // Through another file, and under another spelling of the same path.
  std::string one = dir.File("one.txt"), two = dir.File("two.txt");
  zktest::WriteFile(one, "/LVL=1 /ARG=" + two);
  // The extra "/./" names the same file with a different string, so comparing paths as plain text
  // would miss this cycle.
  zktest::WriteFile(two, "/ARG=" + dir.path() + "/./one.txt");
  TearDown();
  SetUp();
  r = Parse({"/ARG=" + one});
  EXPECT_EQ(r.code, 2u);
  EXPECT_EQ(r.text, "Switch ARG requires a <FileName> value.\n");
  EXPECT_TRUE(set->IsSet(SW_LVL));

  // The same file twice without a cycle is fine.
  std::string leaf = WriteArgs("leaf.txt", "/USG=x");
  std::string both = WriteArgs("both.txt", "/ARG=" + leaf + " /ARG=" + leaf);
  TearDown();
  SetUp();
  r = Parse({"/ARG=" + both, "/ARG=" + leaf});
  EXPECT_EQ(r.code, 0u) << r.text;
  u32 count = 0;
  set->GetArgs(&count, nullptr);
  // The program path plus /USG=x three times: twice through both.txt and once directly. USG is
  // repeatable, so the repeats raise no error.
  EXPECT_EQ(count, 4u);
}

TEST_F(Switches, ReadSwitchFileLimits) {
  char buf[8];
  std::string f = WriteArgs("long.txt", "/LVL=5 /NBS /CBS");
  EXPECT_EQ(ReadSwitchFile(f.c_str(), buf, sizeof buf), 0u);   // full buffer
  // On overflow the result is 0, but the buffer still holds a terminated beginning of the file: 7
  // characters and the terminator fill all 8 bytes.
  EXPECT_STREQ(buf, "/LVL=5 ");
  setenv("ZK_TEST_BIG", std::string(100, 'v').c_str(), 1);
  std::string g = WriteArgs("env.txt", "/USG=%ZK_TEST_BIG%");
  EXPECT_EQ(ReadSwitchFile(g.c_str(), buf, sizeof buf), 0u);
  // Expanded variables obey the same bound: "/USG=" and two of the hundred v's make 7 characters.
  EXPECT_EQ(std::strlen(buf), 7u);
  char big[64];
  EXPECT_EQ(ReadSwitchFile(f.c_str(), big, sizeof big), 1u);
  EXPECT_STREQ(big, "/LVL=5 /NBS /CBS");
  EXPECT_EQ(ReadSwitchFile("", big, sizeof big), 0u);
  EXPECT_EQ(ReadSwitchFile(f.c_str(), big, 1), 0u);
  EXPECT_EQ(ReadSwitchFile(dir.File("nothing").c_str(), big, sizeof big), 0u);
}

// The caller sizes its array from CountSwitchWords before SplitSwitchWords fills it, so both must
// follow the same rules. A leading blank yields an empty first word, while trailing blanks yield
// nothing. A closing quote ends the word even without a blank, and an unclosed quote runs to the
// end.
TEST(SwitchWords, CountAndSplitAgree) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  } cases[] = {
      {"a b c", {"a", "b", "c"}},
      {" a", {"", "a"}},
      {"\"b c\"d e", {"b c", "d", "e"}},
      {"/DBG=\"C:\\my dir\\x\" /LVL=5", {"/DBG=C:\\my dir\\x", "/LVL=5"}},
      {"a  b ", {"a", "b"}},
      {"", {}},
      {"\"open", {"open"}},
  };
  for (const Case& c : cases) {
    u32 n = CountSwitchWords(c.text);
    // Stops the test on a mismatch, since the loop below indexes the expected words by this count.
    ASSERT_EQ(n, c.words.size()) << c.text;
    std::vector<char*> v(n + 1, nullptr);
    SplitSwitchWords(c.text, v.data());
    for (u32 i = 0; i < n; ++i) {
      EXPECT_EQ(std::string(v[i]), c.words[i]) << c.text;
      // Each word is a separate heap block, to be freed one by one.
      std::free(v[i]);
    }
  }
}

// An empty digit string counts as 0 in decimal, so "" and "K" succeed, while "0x" fails. The
// parser therefore has to refuse "/LVL=" itself. Overflow is checked after the suffix too:
// 17179869184G is 2^34 * 2^30 = 2^64, one too many for a u64.
TEST(SwitchNumbers, ParseSwitchNumber) {
  struct Case {
    const char* text;
    bool suffixes;
    bool ok;
    u64 value;
  } cases[] = {
      {"0x10", false, true, 16},
      {"0X1f", false, true, 31},
      {"0x", false, false, 0},
      {"10", false, true, 10},
      {"", false, true, 0},
      {"10K", true, true, 10240},
      {"10k", false, false, 0},
      {"3m", true, true, 3145728},
      {"1G", true, true, 1073741824},
      {"0x10K", true, true, 16384},
      {"K", true, true, 0},
      {"18446744073709551615", false, true, 18446744073709551615ull},
      {"18446744073709551616", false, false, 0},
      {"17179869184G", true, false, 0},
      {"12a", false, false, 0},
      {"-1", false, false, 0},
      {"1 ", false, false, 0},
  };
  for (const Case& c : cases) {
    // Starts at a value no case expects, so the cases that yield 0 prove that the result was
    // written.
    u64 v = 12345;
    EXPECT_EQ(ParseSwitchNumber(c.text, &v, c.suffixes), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(SwitchNumbers, ParseIpAddress) {
  u8 ip[4];
  ASSERT_TRUE(ParseIpAddress("230.1.2.3", ip));
  EXPECT_EQ(ip[0], 230);
  EXPECT_EQ(ip[3], 3);
  // Exactly four parts of 0 to 255 are required, with nothing after them; even a trailing blank is
  // refused.
  for (const char* bad : {"256.1.1.1", "1.2.3", "1.2.3.4.5", "1234.1.1.1", "1..2.3", "a.b.c.d", "1.2.3.4 ", ""}) {
    EXPECT_FALSE(ParseIpAddress(bad, ip)) << bad;
  }
}

}  // namespace
