// The README's examples, typed in bash as they stand there, each on a fresh FAT16
// stick image; what they did is read back with mtools. Every example must still be
// in the README word for word, so the two cannot drift apart.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "AppRun.h"
#include "tests/support/TestSupport.h"

namespace {

using zktest::Quote;
using zktest::RunResult;

std::string Readme() { return apptest::ReadFile(std::string(ZK_SOURCE_DIR) + "/README.md"); }

// A whole-disk FAT16 volume labelled "MY DISK" with the files the examples name.
struct Stick {
  // dir has to be declared before image, whose initializer already uses it.
  zktest::TempDir dir;
  std::string image = dir.File("stick.img");

  Stick() {
    // The size is in blocks of 1024 bytes, so the image has 32 MiB. The label is what the ":MY
    // DISK:" example looks up.
    zktest::RunOk("mkfs.fat -C -F 16 -n 'MY DISK' " + Quote(image) + " 32768 >/dev/null");
    // Each file has its own text, so a check can tell which one was copied, even between the two
    // named "a b.txt".
    const char* const files[][2] = {
        {"Long Directory Name/a b.txt", "long directory\n"},
        {"My Files/a b.txt", "my files a b\n"},
        {"My Files/c.txt", "my files c\n"},
        {"a b.txt", "root a b\n"},
        {"x.txt", "root x\n"},
        {"d1/k.txt", "kept\n"},
        {"d1/Old Stuff/o.txt", "old\n"},
        {"tmp/t.txt", "temporary\n"},
    };
    std::set<std::string> made;
    for (const auto& f : files) {
      const std::string path = f[0];
      // Creates the parents from the top down: for "d1/Old Stuff/o.txt" first "d1", then "d1/Old
      // Stuff". The set skips those already made, since running mmd on an existing directory would
      // not succeed.
      for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1)) {
        if (made.insert(path.substr(0, at)).second) Mtools("mmd " + Dos(path.substr(0, at)));
      }
      apptest::WriteFile(dir.File("put"), f[1]);
      Mtools("mcopy " + Quote(dir.File("put")) + " " + Dos(path));
    }
  }
  // A stick of its own holding what another one holds.
  explicit Stick(const Stick& from) {
    // Only the image's bytes are copied. The new object gets its own temporary directory from the
    // member initializers, so files an example leaves on the host do not reach the next one.
    zktest::RunOk("cp " + Quote(from.image) + " " + Quote(image));
  }
  // "::" is how mtools names the image given with -i. The path is quoted for the shell because
  // several names hold blanks.
  static std::string Dos(const std::string& path) { return Quote("::/" + path); }
  RunResult Mtools(const std::string& command) const {
    // mtools takes the image after the tool's name.
    const size_t blank = command.find(' ');
    // "mcopy a b" becomes "mcopy -i image a b". The command must contain a blank, or substr would
    // throw. RunOk is used because these steps build the stick; the queries below use Run, since
    // there a missing file is a legitimate answer.
    return zktest::RunOk("MTOOLS_SKIP_CHECK=1 " + command.substr(0, blank) + " -i " +
                         Quote(image) + command.substr(blank));
  }
  std::string Type(const std::string& path) const {
    return zktest::Run("MTOOLS_SKIP_CHECK=1 mtype -i " + Quote(image) + " " + Dos(path)).output;
  }
  bool Exists(const std::string& path) const {
    return zktest::Run("MTOOLS_SKIP_CHECK=1 mdir -b -i " + Quote(image) + " " + Dos(path) +
                       " >/dev/null 2>&1")
               .status == 0;
  }
  std::string Attributes(const std::string& path) const {
    // mattrib prints the flag letters in front of the path, and the checks search the whole line
    // for a capital letter. A file name in capitals would therefore confuse them.
    return zktest::Run("MTOOLS_SKIP_CHECK=1 mattrib -i " + Quote(image) + " " + Dos(path)).output;
  }
  // The words as typed after "zkaccess", standard output and error kept apart.
  RunResult Zk(const std::string& words) const {
    // The cd lets relative names such as run.log land in the temporary directory, and UTC makes
    // the -touch example independent of the machine's time zone. The words go in unquoted so that
    // bash splits them as it would at a prompt; quoting the whole line afterwards only carries it
    // intact through the outer shell.
    const std::string line = "cd " + Quote(dir.path()) + " && TZ=UTC ZK_STATE=" +
                             Quote(dir.File("state")) + " ZK_DISKS=" + Quote(image) + " " +
                             Quote(apptest::AppPath()) + " " + words + " 2>.stderr";
    return zktest::Run("bash -c " + Quote(line));
  }
  std::string Host(const std::string& name) const { return apptest::ReadFile(dir.File(name)); }
};

struct Example {
  const char* inReadme;   // as the README has it
  const char* typed;      // the command line after "zkaccess" (the example, or one that holds it)
  const char* script;     // written to jobs.txt first, or nullptr
  // Called after the run, with the stick as the example left it. The result holds standard output
  // only; error text is read with Host(".stderr").
  std::function<void(const Stick&, const RunResult&)> check;
};

const std::vector<Example>& Examples() {
  // Built on the first call and kept, so the returned reference stays valid.
  static const std::vector<Example> examples = {
      {"zkaccess -log-file run.log -error-file err.txt -script-file jobs.txt",
       "-log-file run.log -error-file err.txt -script-file jobs.txt", "list 1:\\My Files\n",
       [](const Stick& s, const RunResult& r) {
         EXPECT_EQ(r.status, 0) << r.output;
         // The script's path has a blank and no quotes; finding c.txt in the log shows that the
         // whole rest of the line was taken as the path.
         EXPECT_NE(s.Host("run.log").find("c.txt"), std::string::npos) << s.Host("run.log");
         EXPECT_FALSE(apptest::FileExists(s.dir.File("err.txt")));   // no error, no error file
       }},
      {"zkaccess /echo \"starting\" -ignore-errors -script jobs.txt",
       "/echo \"starting\" -ignore-errors -script jobs.txt", "delete 1:\\none.txt\necho after\n",
       [](const Stick& s, const RunResult& r) {
         // Deleting the missing file fails, yet "after" is printed: -ignore-errors lets the script
         // go on, but the exit status still reports the failure.
         EXPECT_NE(r.status, 0);
         // rfind with position 0 tests the start of the output, so the echo has to come before
         // anything from the script.
         EXPECT_EQ(r.output.rfind("starting\n", 0), 0u) << r.output;
         EXPECT_NE(r.output.find("after\n"), std::string::npos) << r.output;
         EXPECT_NE(s.Host(".stderr").find("Error "), std::string::npos);
       }},
      {"zkaccess -copy '1:\\Long Directory Name\\a b.txt' 'out dir/' -mkdir '1:\\New Dir'",
       "-copy '1:\\Long Directory Name\\a b.txt' 'out dir/' -mkdir '1:\\New Dir'", nullptr,
       [](const Stick& s, const RunResult& r) {
         EXPECT_EQ(r.status, 0) << r.output;
         // The host directory did not exist before, so the copy must have created it. The second
         // command on the same line is checked next.
         EXPECT_EQ(s.Host("out dir/a b.txt"), "long directory\n");
         EXPECT_TRUE(s.Exists("New Dir"));
       }},
      {"-delete '1:\\My Files\\a b.txt'", "-delete '1:\\My Files\\a b.txt'", nullptr,
       [](const Stick& s, const RunResult& r) {
         EXPECT_EQ(r.status, 0) << r.output;
         EXPECT_FALSE(s.Exists("My Files/a b.txt"));
         // The neighbour must survive, which shows that the path was not cut at a blank or taken
         // for the whole directory.
         EXPECT_TRUE(s.Exists("My Files/c.txt"));
       }},
      {"-list \"1:\\My Files\"", "-list \"1:\\My Files\"", nullptr,
       [](const Stick&, const RunResult& r) {
         EXPECT_EQ(r.status, 0) << r.output;
         EXPECT_NE(r.output.find("c.txt"), std::string::npos) << r.output;
         EXPECT_NE(r.output.find("a b.txt"), std::string::npos) << r.output;
       }},
      {"-attributes '+h +s' '1:\\a b.txt'", "-attributes '+h +s' '1:\\a b.txt'", nullptr,
       [](const Stick& s, const RunResult& r) {
         EXPECT_EQ(r.status, 0) << r.output;
         // The quotes make "+h +s" one argument, and both changes in it have to take effect.
         const std::string a = s.Attributes("a b.txt");
         EXPECT_NE(a.find('H'), std::string::npos) << a;
         EXPECT_NE(a.find('S'), std::string::npos) << a;
       }},
      {"`delete 1:\\My Files\\a b.txt`", "-script-file jobs.txt", "delete 1:\\My Files\\a b.txt\n",
       [](const Stick& s, const RunResult& r) {
         EXPECT_EQ(r.status, 0) << r.output;
         EXPECT_FALSE(s.Exists("My Files/a b.txt"));
       }},
      {"`copy '1:\\My Files\\a b.txt' '1:\\a copy.txt'`", "-script-file jobs.txt",
       "copy '1:\\My Files\\a b.txt' '1:\\a copy.txt'\n",
       [](const Stick& s, const RunResult& r) {
         EXPECT_EQ(r.status, 0) << r.output;
         EXPECT_EQ(s.Type("a copy.txt"), "my files a b\n");
       }},
      {"-copy '1:\\My Files\\*.txt' out", "-copy '1:\\My Files\\*.txt' out", nullptr,
       [](const Stick& s, const RunResult& r) {
         EXPECT_EQ(r.status, 0) << r.output;
         // The pattern must find both files, including the one with a blank, and "out" must become
         // a directory although it has no trailing slash.
         EXPECT_EQ(s.Host("out/a b.txt"), "my files a b\n");
         EXPECT_EQ(s.Host("out/c.txt"), "my files c\n");
       }},
      {"-touch 200102031405.06 '1:\\a b.txt'", "-touch 200102031405.06 '1:\\a b.txt'", nullptr,
       [](const Stick& s, const RunResult& r) {
         EXPECT_EQ(r.status, 0) << r.output;
         const std::string listing =
             zktest::Run("MTOOLS_SKIP_CHECK=1 mdir -i " + Quote(s.image) + " ::/").output;
         // 200102031405.06 reads as year 2001, month 02, day 03, 14:05 and 6 seconds. This listing
         // shows no seconds, so they are not compared.
         EXPECT_NE(listing.find("2001-02-03  14:05"), std::string::npos) << listing;
       }},
      {"-attributes +r-a '1:\\x.txt'", "-attributes +r-a '1:\\x.txt'", nullptr,
       [](const Stick& s, const RunResult& r) {
         EXPECT_EQ(r.status, 0) << r.output;
         const std::string a = s.Attributes("x.txt");
         // One word carries both changes: R appears and A is gone.
         EXPECT_NE(a.find('R'), std::string::npos) << a;
         EXPECT_EQ(a.find('A'), std::string::npos) << a;
       }},
      {"`-attributes=-r '1:\\x.txt'` clears read-only alone",
       "-attributes +r+h '1:\\x.txt' -attributes=-r '1:\\x.txt'", nullptr,
       [](const Stick& s, const RunResult& r) {
         EXPECT_EQ(r.status, 0) << r.output;
         const std::string a = s.Attributes("x.txt");
         // The first command sets both flags, so there is an R to clear and an H that must stay.
         // The equals sign ties on an argument that itself begins with a hyphen.
         EXPECT_EQ(a.find('R'), std::string::npos) << a;
         EXPECT_NE(a.find('H'), std::string::npos) << a;
       }},
      {"(in a script, `attributes -r 1:\\x.txt`)", "-attributes +r+h '1:\\x.txt' -script jobs.txt",
       "attributes -r 1:\\x.txt\n",
       [](const Stick& s, const RunResult& r) {
         EXPECT_EQ(r.status, 0) << r.output;
         const std::string a = s.Attributes("x.txt");
         // The same check by way of a script line, where the argument follows after a blank
         // without an equals sign.
         EXPECT_EQ(a.find('R'), std::string::npos) << a;
         EXPECT_NE(a.find('H'), std::string::npos) << a;
       }},
      // A move from the host replaces the file, unless -over-write no keeps it.
      {"`-move 'a b.txt' '1:\\My Files\\c.txt'` replaces `c.txt`",
       "-copy '1:\\x.txt' 'a b.txt' -move 'a b.txt' '1:\\My Files\\c.txt'", nullptr,
       [](const Stick& s, const RunResult& r) {
         EXPECT_EQ(r.status, 0) << r.output;
         // The setup copy gives the host's "a b.txt" the text of x.txt. Finding "root x" in c.txt
         // therefore proves that the host file arrived, and not the stick's own "a b.txt".
         EXPECT_EQ(s.Type("My Files/c.txt"), "root x\n");
         EXPECT_FALSE(apptest::FileExists(s.dir.File("a b.txt")));
       }},
      {"`-over-write no -move 'a b.txt' '1:\\My Files\\c.txt'` keeps both",
       "-copy '1:\\x.txt' 'a b.txt' -over-write no -move 'a b.txt' '1:\\My Files\\c.txt'", nullptr,
       [](const Stick& s, const RunResult& r) {
         EXPECT_NE(r.status, 0) << r.output;
         // Error 300 means the target exists. Both texts are then compared to show that the
         // refused move changed neither side.
         EXPECT_NE(s.Host(".stderr").find("Error 300: "), std::string::npos) << s.Host(".stderr");
         EXPECT_EQ(s.Type("My Files/c.txt"), "my files c\n");
         EXPECT_EQ(s.Host("a b.txt"), "root x\n");
       }},
      // Within one partition a move is a rename and never replaces a file.
      {"within one partition a rename, which never replaces an existing file (300)",
       "-move '1:\\x.txt' '1:\\a b.txt'", nullptr,
       [](const Stick& s, const RunResult& r) {
         EXPECT_NE(r.status, 0) << r.output;
         EXPECT_NE(s.Host(".stderr").find("Error 300: "), std::string::npos) << s.Host(".stderr");
         // Each file must still have its own text, so the rename was neither done nor half done.
         EXPECT_EQ(s.Type("a b.txt"), "root a b\n");
         EXPECT_EQ(s.Type("x.txt"), "root x\n");
       }},
      {"-exclude-dir '\\d1\\Old Stuff;\\tmp'",
       "-exclude-dir '\\d1\\Old Stuff;\\tmp' -recursive yes -copy '1:\\' out/", nullptr,
       [](const Stick& s, const RunResult& r) {
         EXPECT_EQ(r.status, 0) << r.output;
         // The semicolon separates two paths counted from the root. Excluding "\d1\Old Stuff" must
         // not take its parent along, so k.txt is still copied.
         EXPECT_EQ(s.Host("out/d1/k.txt"), "kept\n");
         EXPECT_FALSE(apptest::FileExists(s.dir.File("out/d1/Old Stuff")));
         EXPECT_FALSE(apptest::FileExists(s.dir.File("out/tmp")));
       }},
      {"`Old Stuff` alone excludes nothing, not even `\\d1\\Old Stuff`",
       "-exclude-dir 'Old Stuff;d1\\Old Stuff' -recursive yes -copy '1:\\' out/", nullptr,
       [](const Stick& s, const RunResult& r) {
         EXPECT_EQ(r.status, 0) << r.output;
         // Neither entry starts with a backslash, so neither matches and the whole tree is copied.
         // The run still succeeds: such an entry is not an error.
         EXPECT_EQ(s.Host("out/d1/Old Stuff/o.txt"), "old\n");
         EXPECT_EQ(s.Host("out/tmp/t.txt"), "temporary\n");
       }},
      {"-check-disk 1:", "-check-disk 1:", nullptr,
       [](const Stick&, const RunResult& r) {
         EXPECT_EQ(r.status, 0) << r.output;
         EXPECT_NE(r.output.find("completed successfully"), std::string::npos) << r.output;
       }},
      {"-check-disk fix 1:", "-check-disk fix 1:", nullptr,
       [](const Stick&, const RunResult& r) {
         EXPECT_EQ(r.status, 0) << r.output;
         EXPECT_NE(r.output.find("completed successfully"), std::string::npos) << r.output;
       }},
      {"':MY DISK:\\a b.txt'", "-copy ':MY DISK:\\a b.txt' label.txt", nullptr,
       [](const Stick& s, const RunResult& r) {
         EXPECT_EQ(r.status, 0) << r.output;
         // The label between two colons stands in for the partition number. The text tells the
         // root's file from the one of the same name in "My Files".
         EXPECT_EQ(s.Host("label.txt"), "root a b\n");
       }},
      {"(`'b c.txt'`)", "-rename '1:\\My Files\\c.txt' 'b c.txt'", nullptr,
       [](const Stick& s, const RunResult& r) {
         EXPECT_EQ(r.status, 0) << r.output;
         // The new name is given without a path, and the file stays in its directory.
         EXPECT_EQ(s.Type("My Files/b c.txt"), "my files c\n");
         EXPECT_FALSE(s.Exists("My Files/c.txt"));
       }},
  };
  return examples;
}

TEST(ReadmeExamples, RunAsTypedAndDoWhatTheTextSays) {
  // If mtools is missing the test fails here; it is not passed over.
  ASSERT_TRUE(zktest::RequireTool("mtype"));
  const std::string readme = Readme();
  ASSERT_FALSE(readme.empty());
  // The stick is formatted and filled once, and each example then works on a copy. That saves time
  // and keeps one example's changes from reaching another.
  const Stick made;
  for (const Example& e : Examples()) {
    SCOPED_TRACE(e.typed);
    // EXPECT lets the command run even when its text has left the README, so both results are
    // reported. The search is exact, blanks and quotes included.
    EXPECT_NE(readme.find(e.inReadme), std::string::npos) << "no longer in README: " << e.inReadme;
    Stick stick(made);
    // The script has to be in place before the run, in the directory Zk changes to.
    if (e.script) apptest::WriteFile(stick.dir.File("jobs.txt"), e.script);
    RunResult r = stick.Zk(e.typed);
    e.check(stick, r);
    // Whatever the example wrote, the volume stays sound.
    RunResult fsck = zktest::Run("fsck.fat -n " + Quote(stick.image));
    // With -n fsck.fat only reads, and a nonzero status means it found something wrong. The check
    // also follows examples that are meant to fail, so a refused command must not damage the
    // volume either.
    EXPECT_EQ(fsck.status, 0) << fsck.output;
  }
}

}  // namespace
