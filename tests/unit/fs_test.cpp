/*
 * Checks file output against a real directory: output that appears under its name only on commit,
 * new files that never replace an existing name, and a lookup that tells present from absent. The
 * fixture gives each test a fresh directory under /tmp and deletes it afterwards. Tests set up
 * files or links there, make the call, then compare contents, mode bits and the full directory
 * listing, so a leftover temporary file fails them as surely as wrong data.
 */
#include "common/fs.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/fernlock-fs-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        DIR* d = ::opendir(dir_.c_str());
        while (auto* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        ::closedir(d);
        // readdir() gives names in no fixed order; sorting lets tests compare against a literal
        // list.
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void write(const std::string& p, const std::string& content) {
        std::ofstream(p, std::ios::binary) << content;
    }
    // lstat() reports on a link itself, not its target. The mask drops the file type and keeps the
    // permission, setuid, setgid and sticky bits.
    static unsigned mode(const std::string& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 07777;
    }

    std::string dir_;
};

using OutputFileTest = TempDir;

TEST_F(OutputFileTest, CommitReplacesTargetWithOwnerOnlyFile) {
    write(path("out"), "old");
    ::chmod(path("out").c_str(), 0644);
    int err = -1;
    auto out = fs::OutputFile::create(path("out"), err);
    ASSERT_TRUE(out) << err;
    EXPECT_EQ(out->write("new", 3), 0);
    EXPECT_EQ(read(path("out")), "old");  // nothing visible before the commit
    EXPECT_EQ(out->commit(), 0);
    // Destroying the object after a commit must not take the committed file with it, so the checks
    // come after this.
    out.reset();
    EXPECT_EQ(read(path("out")), "new");
    EXPECT_EQ(mode(path("out")), 0600u);
    EXPECT_EQ(entries(), std::vector<std::string>{"out"});
}

TEST_F(OutputFileTest, AbandonedFileLeavesNothingAndTargetUnchanged) {
    write(path("existing"), "keep me");
    // Each pass destroys its output uncommitted, once with no target and once with one already
    // there.
    for (const char* name : {"fresh", "existing"}) {
        int err = -1;
        auto out = fs::OutputFile::create(path(name), err);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->write("partial", 7), 0);
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"existing"});
    EXPECT_EQ(read(path("existing")), "keep me");
}

TEST_F(OutputFileTest, LinkAtTargetIsReplacedNotFollowed) {
    write(path("precious"), "precious data");
    ASSERT_EQ(::symlink("precious", path("out").c_str()), 0);
    int err = -1;
    auto out = fs::OutputFile::create(path("out"), err);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->write("x", 1), 0);
    EXPECT_EQ(out->commit(), 0);
    EXPECT_EQ(read(path("precious")), "precious data");
    EXPECT_EQ(read(path("out")), "x");
    struct stat st {};
    ::lstat(path("out").c_str(), &st);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(OutputFileTest, MissingDirectoryIsReported) {
    int err = 0;
    EXPECT_FALSE(fs::OutputFile::create(path("no/such/dir/out"), err));
    EXPECT_EQ(err, ENOENT);
}

using NewFileTest = TempDir;

TEST_F(NewFileTest, CreatesOwnerOnlyAndNeverReplaces) {
    const std::string data = "secret";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    ::umask(0);
    // With a umask of 0 nothing is masked off, so the 0600 checked below has to come from the
    // function itself.
    EXPECT_EQ(fs::write_new_file(path("k"), bytes), 0);
    ::umask(022);
    EXPECT_EQ(read(path("k")), "secret");
    EXPECT_EQ(mode(path("k")), 0600u);
    EXPECT_EQ(fs::write_new_file(path("k"), bytes), EEXIST);
    // The link's target does not exist, so a check that followed it would find the name free. The
    // listing below also shows that "nowhere" was not created.
    ASSERT_EQ(::symlink("nowhere", path("dangling").c_str()), 0);
    EXPECT_EQ(fs::write_new_file(path("dangling"), bytes), EEXIST);
    EXPECT_EQ(entries(), (std::vector<std::string>{"dangling", "k"}));
}

TEST(Presence, FollowsLinksAndRefusesNul) {
    int err = 0;
    EXPECT_EQ(fs::presence("/", err), fs::Presence::present);
    EXPECT_EQ(fs::presence("", err), fs::Presence::absent);
    EXPECT_EQ(fs::presence("/nonexistent-fernlock", err), fs::Presence::absent);
    // The explicit length keeps all three characters. Cut at the NUL, the name would be "/", which
    // is present.
    EXPECT_EQ(fs::presence(std::string("/\0x", 3), err), fs::Presence::absent);
}

}  // namespace
