#pragma once
// Plain reads, writes and syncs, with errors as errno values.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace files {

// Conditions that have no errno value of their own; describe() knows them.
inline constexpr int kNotAFile = 100001;  // a device or a socket: not something to read as a file

enum class Presence { present, absent, unknown };
// Whether the file system has an entry of this name, links followed. A path
// with a NUL byte names nothing: the C calls would see a shorter path.
// `unknown` (with errno_out set) when the question cannot be answered, for
// instance for lack of search permission on a directory on the way.
Presence presence(const std::string& path, int& errno_out);
bool has_nul(const std::string& path);
// Whether the name itself is taken, by anything (a dangling link too).
bool name_taken(const std::string& path);
// Which file a path names, links followed: its device and inode, or
// nullopt when it names none (or cannot be looked at).
struct FileId {
    dev_t device;
    ino_t inode;
    bool operator==(const FileId&) const = default;
};
std::optional<FileId> file_id(const std::string& path);

// A path as a file system that ignores case and Unicode normalisation sees
// it (APFS by default, HFS+, exFAT and FAT drives, SMB shares): two paths
// whose forms are equal may name the same entry there, even where each
// spelling is given an inode of its own. Case-folded and decomposed (NFD);
// a path that is not UTF-8 is kept byte for byte.
std::string folded_name(const std::string& path);

// Reads until `size` bytes or end of file; returns the count, or -errno.
long long read_full(int fd, std::uint8_t* buffer, std::size_t size);
// Writes everything; returns 0 or an errno value.
int write_all(int fd, const void* data, std::size_t size);

// Flushes a file (or a directory) to stable storage; on Apple, past the
// drive's cache too. Returns 0 or an errno value.
int full_sync(int fd);
// True for the errors by which a file system says it cannot flush this kind
// of file at all (a directory on some, any file on others), as opposed to a
// flush that failed. macOS has both EOPNOTSUPP (102) and ENOTSUP (45).
bool flush_unsupported(int error);

// Gives the file open as `to` the attributes that say where the file open
// as `from` came from, and no other: on macOS com.apple.quarantine, so that
// Gatekeeper still checks what was decrypted from a downloaded file, as it
// checks what Archive Utility extracts; elsewhere the freedesktop.org
// user.xdg.origin.url and user.xdg.referrer.url that browsers set. An
// attribute that `from` does not have (or cannot keep) is no failure, and
// neither is a URL that cannot be carried over; a quarantine that cannot
// be is, also where `to` refuses it (a MAC policy, an immutable file, a
// volume without attributes): the output is then not made. Returns 0 or
// an errno value, with `reading` true when it came from reading `from`,
// and `attribute` the one that could not be carried.
int copy_origin(int from, int to, bool& reading, const char*& attribute);

namespace testing {
// copy_origin() for one attribute, `required` as the quarantine is.
int copy_attribute(int from, int to, const char* name, bool required, bool& reading);
}  // namespace testing

// Describes an errno value (or one of the conditions above) for a message.
std::string describe(int error);

// The line for an input that another process wrote to, cut short or was
// still copying in while it was read: what was read is no state the file
// ever had, and reading it again once left alone is what helps.
std::string changed_while_read(const std::string& name);

}  // namespace files
