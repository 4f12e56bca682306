#pragma once
// Files this program writes: they appear under their names only whole,
// synced and owner-only, or not at all.

#include "common/files/cleanup.hpp"
#include "common/files/fd.hpp"
#include "common/files/io.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace fs {

// A file written under a temporary name beside `target` (.fernlock-XXXXXX)
// that takes the target's name only when commit() succeeds. It is created
// exclusively, owner-only (0600 whatever the umask; on Apple without the
// extended ACL entries that a directory may pass on), and locked with flock
// for as long as this program writes it, which tells other runs that it is
// not stale. It is removed if the object goes away uncommitted, or if the
// program ends abnormally (cleanup.hpp). Until the commit the target is
// untouched. Also serves as an owner-only scratch file that is never
// committed (its descriptor is open for reading too).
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
    // rather than writing through it) and syncs the directory. Returns 0 or
    // an errno value; on failure no file is left under either name, and if
    // the failure came before the rename, the target is as it was.
    int commit();
    // As commit(), but gives the file the target's name only if that name
    // is free (taken by nothing, not even a dangling link): EEXIST if not.
    int commit_as_new();

private:
    OutputFile(std::string target, std::string temp, Fd fd);
    int sync_and_close();
    // The file has the target's name: makes that durable, or takes it away.
    int named();
    std::string target_;
    std::string temp_;
    Fd fd_;
    RemoveOnAbnormalEnd registration_;
    bool temp_gone_ = false;
};

// Creates `path` with `data` as its whole content, owner-only and synced,
// only if nothing at all is under that name. Returns 0, EEXIST when the
// name is taken, or another errno value; on failure nothing is left under
// `path`. The name appears only with its whole content where the file
// system can make hard links; elsewhere the file is created in place and
// removed again if writing it fails.
int write_new_file(const std::string& path, std::span<const std::uint8_t> data);

// Removes, in `dir` ("" for the working directory), the temporary files
// that runs of this program ended by SIGKILL or a power cut left: files
// named .fernlock-XXXXXX, regular, owned by this user, not modified for a
// while, and not locked by a run still writing them. Nothing else.
void remove_stale_temporaries(const std::string& dir);

// "dir/" for "dir/name", "" for "name".
std::string directory_of(const std::string& path);

}  // namespace fs
