#include "keys/key_search.hpp"

#include "keys/keys.hpp"

#include "common/process/signals.hpp"
#include "common/files/fd.hpp"
#include "common/files/io.hpp"
#include "common/terminal/console.hpp"
#include "fernet/fernet.hpp"
#include "fernet/secure_buffer.hpp"
#include "common/process/pipeline.hpp"
#include "common/terminal/progress.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace keys {
namespace {

// As decryption reads token text: a chunk at a time, decoded into one of
// a few slots while the workers authenticate the ones before. Ciphertext
// only, nothing to wipe; left uninitialised, so that only the pages a
// small file touches are faulted in.
struct Slot {
    std::unique_ptr<std::uint8_t[]> work = std::unique_ptr<std::uint8_t[]>(
        new std::uint8_t[fernet::TokenTextDecoder::work_size(process::kTextChunk)]);
    fernet::TokenTextDecoder::Piece piece;
    std::size_t read = 0;  // bytes of the file it was decoded from
};

using Decoder = fernet::TokenTextDecoder;

struct Candidate {
    std::string shown;  // the path as found
    fernet::Key key;
};

using files::FileId;

// The folder part of a path as typed ("." for a bare name), so that the
// names found in it can be shown the way the user would type them.
std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    std::string folder = path.substr(0, slash);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder.empty() ? "/" : folder;
}

struct DirClose {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

std::string stopped(const std::string& in_name) {
    return "Stopped looking for the key that opens '" + in_name + "'";
}

// The names in `folder` that begin with "key." in any case (a Mac's
// volumes ignore case, and "Key.2026-12-14" is the same name to its user),
// sorted, so that the same folder is always gone through in the same order.
// Cut short by Ctrl-C: a folder may hold a great many names.
std::vector<std::string> key_names(const std::string& folder) {
    std::vector<std::string> names;
    const std::unique_ptr<DIR, DirClose> dir(::opendir(folder.c_str()));
    if (!dir) return names;
    while (!process::cancel_requested()) {
        const dirent* entry = ::readdir(dir.get());
        if (!entry) break;
        const std::string name = entry->d_name;
        if (name.size() > 4 && (name[0] | 0x20) == 'k' && (name[1] | 0x20) == 'e' && (name[2] | 0x20) == 'y' &&
            name[3] == '.')
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The key in a regular file, read as every key file is (read_key_bytes())
// and without waiting for anything: a FIFO or a device of that name is not
// what the user meant by a key file, and must not hold the search up.
std::optional<fernet::Key> read_key(const std::string& path, const struct stat& listed) {
    files::Input input;
    if (files::Input::open_file(path, input) != 0) return std::nullopt;
    // The file opened must be the one looked at, not one put there since.
    if (input.identity().device != static_cast<std::uint64_t>(listed.st_dev) ||
        input.identity().inode != static_cast<std::uint64_t>(listed.st_ino))
        return std::nullopt;
    fernet::SecureBuffer text;
    if (read_key_bytes(input, text) != 0) return std::nullopt;
    return fernet::Key::parse(text.bytes());
}

// Every key file in `folders` (key.*), each file once however many names
// it has, leaving out the key already tried (`tried`); none at all once
// Ctrl-C is pressed, since thousands of files take a while to read.
std::optional<std::vector<Candidate>> gather(const std::vector<std::string>& folders,
                                             const std::optional<FileId>& tried) {
    std::vector<Candidate> found;
    std::vector<FileId> seen;
    if (tried) seen.push_back(*tried);
    for (const auto& folder : folders) {
        for (const auto& name : key_names(folder)) {
            if (process::cancel_requested()) return std::nullopt;
            const std::string path = folder == "." ? name : folder == "/" ? "/" + name : folder + "/" + name;
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            const FileId id{st.st_dev, st.st_ino};
            if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
            seen.push_back(id);
            if (auto key = read_key(path, st)) found.push_back({path, std::move(*key)});
        }
    }
    if (process::cancel_requested()) return std::nullopt;
    return found;
}

// The search's progress, in bytes of the file: every key's HMAC fed a
// piece counts that piece's share, so that the line moves with the work
// itself, thousands of HMACs to each piece, and not with the reads, which
// run a few pieces ahead and then wait seconds for the next free slot.
// Drawn by whichever worker finds it free; the others go on hashing.
class SharedProgress {
public:
    SharedProgress(terminal::Progress& progress, std::size_t keys) : progress_(progress), keys_(keys) {}

    void fed(std::size_t bytes) {
        const std::uint64_t all = fed_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
        const std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock) return;
        const std::uint64_t done = all / keys_;
        if (done <= shown_) return;
        progress_.advance(done - shown_);
        shown_ = done;
    }

private:
    terminal::Progress& progress_;
    const std::uint64_t keys_;
    std::atomic<std::uint64_t> fed_{0};  // bytes fed to all the HMACs
    std::mutex mutex_;
    std::uint64_t shown_ = 0;  // bytes of the file the line has been given
};

// What the read found: the index of the first candidate whose HMAC matches
// the token's, or none; or the line that says why it could not tell.
struct Finding {
    std::optional<std::size_t> opener;
    std::optional<std::string> failure;
};

// The token read once more, each piece fed to one HMAC per candidate. The
// candidates are shared out among as many threads as there are cores
// (and no more than there are candidates), each updating its own HMACs
// side by side on the same pieces while the calling thread reads and
// decodes the next.
Finding read_once_for_all(const files::Input& input, const std::string& in_name, const std::vector<Candidate>& candidates,
                          const std::string& label) {
    const auto cannot_read = [&](int err) {
        return Finding{std::nullopt, "Cannot read '" + in_name + "': " + files::describe(err)};
    };
    const Finding changed{std::nullopt, files::changed_while_read(in_name)};
    const Finding cancelled{std::nullopt, stopped(in_name)};

    const std::size_t threads =
        std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, candidates.size());
    std::vector<std::vector<fernet::TokenMac>> macs(threads);
    for (std::size_t i = 0; i < candidates.size(); ++i) macs[i % threads].emplace_back(candidates[i].key);

    // One read of the file, but each piece goes through every key's HMAC:
    // the line is worth showing by that work, the file's size once for
    // each key file, and says how many there are.
    const std::size_t n = candidates.size();
    // The hint last, where a narrow window cuts first: the figures matter more.
    const std::string hint = "(Ctrl-C stops it)";
    terminal::Progress progress(input.size(), label.empty() ? hint : label + "  " + hint, 1,
                      static_cast<unsigned>(std::min<std::size_t>(n, std::numeric_limits<unsigned>::max())));
    const std::string phase = "trying " + std::to_string(n) + " other key file" + (n == 1 ? "" : "s");
    progress.phase(phase.c_str());
    SharedProgress shared(progress, n);

    // Ctrl-C is looked at before each key, not each piece: with thousands
    // of keys one piece keeps a worker for seconds. A worker that stops
    // stops the pipeline, and the reader with it.
    std::vector<process::Pipeline<Slot>::Drain> drains;
    for (auto& share : macs)
        drains.emplace_back([&share, &shared](Slot& slot) {
            for (auto& mac : share) {
                if (process::cancel_requested()) return false;
                mac.update(slot.piece);
                shared.fed(slot.read);
            }
            return true;
        });

    if (const int err = input.rewind()) return cannot_read(err);
    const std::unique_ptr<char[]> text(new char[process::kTextChunk]);
    std::vector<Slot> slots(process::kSlots);
    Decoder decoder;
    {
        process::Pipeline<Slot> pipeline(slots, std::move(drains));
        const auto fed = process::feed(
            pipeline, process::kTextChunk,
            [&](std::size_t chunk) { return input.read(reinterpret_cast<std::uint8_t*>(text.get()), chunk); },
            [&](Slot& slot, std::size_t got, bool) {
                slot.read = got;
                // It was a token a moment ago.
                return decoder.update(text.get(), got, slot.work.get(), slot.piece);
            });
        switch (fed.end) {
            case process::Fed::End::all: break;
            case process::Fed::End::cancelled: return cancelled;
            case process::Fed::End::unreadable: return process::cancel_requested() ? cancelled : cannot_read(fed.error);
            case process::Fed::End::refused: return changed;
            case process::Fed::End::stopped: return cancelled;  // a worker saw Ctrl-C
        }
        if (!pipeline.finish()) return cancelled;
    }
    const auto end = decoder.finish();
    if (!end || input.changed()) return changed;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        fernet::TokenMac& mac = macs[i % threads][i / threads];
        if (mac.verify(*end)) return {i, std::nullopt};
    }
    return {};
}

// The time in the token, in local time to the minute, as a person reads a
// clock; empty when it is past what the system can show.
std::string local_time(std::uint64_t seconds) {
    if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())) return {};
    const auto t = static_cast<std::time_t>(seconds);
    struct tm local {};
    if (!::localtime_r(&t, &local)) return {};
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return std::string(text, n);
}

}  // namespace

void look_for_key(const files::Input& input, const std::string& in_name, const std::string& key_path,
                  std::uint64_t claimed_time, const std::string& label) {
    // These lines go to standard error, as terminal::note() puts every line
    // the plain dialogue does not have: standard output carries the
    // dialogue alone.
    const std::string key_folder = folder_of(key_path);
    const auto here = files::file_id(".");
    const bool elsewhere = key_folder != "." && !(here && files::file_id(key_folder) == here);
    // The working folder first, so that a key file found in both is shown
    // by its short name.
    std::vector<std::string> folders{"."};
    if (elsewhere) folders.push_back(key_folder);
    const std::string where = elsewhere ? "here or in '" + key_folder + "'" : "here";
    const std::string time = local_time(claimed_time);
    const std::string made = time.empty() ? std::string() : "; the file says it was made " + time + " (not verified)";
    try {
        const auto gathered = gather(folders, files::file_id(key_path));
        if (!gathered) {
            terminal::note(stopped(in_name));
            return;
        }
        const auto& candidates = *gathered;
        // With no other key file to try, saying so still tells the user
        // where fernlock looked, and the time the file claims can help
        // them find the key elsewhere.
        if (candidates.empty()) {
            terminal::note("No other key file (key.*) " + where + " to try it with" + made);
            return;
        }
        const Finding finding = read_once_for_all(input, in_name, candidates, label);
        if (finding.failure) terminal::note(*finding.failure);
        else if (finding.opener) terminal::note("It opens with '" + candidates[*finding.opener].shown + "'");
        else if (candidates.size() == 1)
            terminal::note("The other key file " + where + " does not open it either" + made);
        else
            terminal::note("None of the " + std::to_string(candidates.size()) + " other key files " + where +
                          " opens it" + made);
    } catch (const std::bad_alloc&) {
        terminal::note("Cannot look for the key that opens '" + in_name + "': out of memory");
    } catch (const std::exception& e) {
        terminal::note("Cannot look for the key that opens '" + in_name + "': " + e.what());
    }
}

}  // namespace keys
