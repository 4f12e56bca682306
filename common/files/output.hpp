#pragma once
// Files this program writes: they appear under their names only whole,
// synced and owner-only, or not at all.

#include "common/process/signals.hpp"
#include "common/files/fd.hpp"
#include "common/files/io.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>

namespace files {

// How giving a file its name went. `named` tells whether the file is under
// its name: a failure can come after that, when the directory cannot be
// flushed; the file is then kept (what stood under the name before is gone
// already), but the name may not be on the disk yet.
struct Naming {
    int error = 0;
    bool named = false;
};

// Whether `target` can be made at all, judged by the file system before
// any work is done: ENAMETOOLONG for a name (or a temporary name beside
// it) longer than it allows, else 0.
int check_output_name(const std::string& target);

// A file written under a temporary name beside `target` (.fernlock-XXXXXX)
// that takes the target's name only when commit() succeeds. It is created
// exclusively, owner-only (0600 whatever the umask; on Apple without the
// extended ACL entries that a directory may pass on), and locked with flock
// until it has its name, which tells other runs that it is not stale. It is
// removed if the object goes away uncommitted, or if the program ends
// abnormally (common/process/signals.hpp). Until the commit the target is untouched. Also
// serves as an owner-only scratch file that is never committed (its
// descriptor is open for reading too).
class OutputFile {
public:
    // Returns the file, or nullptr with error set to an errno value. First
    // removes stale temporary files in the same directory.
    static std::unique_ptr<OutputFile> create(const std::string& target, int& error);
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    int fd() const { return fd_.get(); }
    int write(const void* data, std::size_t size) { return write_all(fd_.get(), data, size); }
    // Syncs the file, renames it over the target (replacing a link there
    // rather than writing through it) and syncs the directory. A failure
    // before the rename leaves no file under either name and the target as
    // it was; so does cancellation asked for before the rename (ECANCELED).
    Naming commit();
    // As commit(), but gives the file the name `as` (in the target's
    // directory) only if that name is free (taken by nothing, not even a
    // dangling link): error EEXIST if not, and another name may be tried.
    Naming commit_as_new(const std::string& as);
    // As commit(), but only while the target's name is still free, as it
    // was when the work began: EEXIST if something has taken it meanwhile
    // (another program, another run), which is then left as it is. Where
    // the file system has no hard links, a rename that cannot replace
    // (Linux's RENAME_NOREPLACE, macOS's RENAME_EXCL); where it cannot do
    // that either, a last look and then the rename.
    Naming commit_if_free();

private:
    OutputFile(std::string target, std::string temp);
    int sync();
    // The file has the name `as`: lets go of the temporary and makes the
    // name durable.
    Naming named(const std::string& as);
    std::string target_;
    std::string temp_;
    Fd fd_;
    process::RemoveOnAbnormalEnd registration_;
    bool temp_gone_ = true;
    bool synced_ = false;
};

// Creates a file with `data` as its whole content, owner-only and synced,
// under the first of the names next_name(1), next_name(2), ... (all in one
// directory; nullopt when there are no more) that nothing at all is under.
// Sets `name` to the name it tried last, or to "" if it failed before
// trying one (writing the data failed). Error EEXIST when every name was
// taken. Unless `named`, nothing is left behind. The name appears only with
// its whole content where the file system can make hard links; elsewhere
// the file is created in place and removed again if writing it fails.
using NextName = std::function<std::optional<std::string>(int attempt)>;
Naming write_new_file(std::span<const std::uint8_t> data, const NextName& next_name, std::string& name);

// The same with a single name.
inline Naming write_new_file(const std::string& path, std::span<const std::uint8_t> data) {
    std::string name;
    return write_new_file(
        data, [&](int attempt) { return attempt == 1 ? std::optional<std::string>(path) : std::nullopt; }, name);
}

// Removes, in `dir` ("" for the working directory), the temporary files
// that runs of this program ended by SIGKILL or a power cut left: files
// named .fernlock-XXXXXX, regular, owned by this user, owner-only (as this
// program makes them from the start), not modified for a while, and not
// locked by a run still writing them. Nothing else.
void remove_stale_temporaries(const std::string& dir);

namespace testing {
// The user whose files the sweep may remove, in place of the effective
// user (nullopt): lets a test that cannot give a file away see another
// user's file kept.
void set_sweep_owner(std::optional<uid_t> uid);
}  // namespace testing

// "dir/" for "dir/name", "" for "name".
std::string directory_of(const std::string& path);

}  // namespace files
