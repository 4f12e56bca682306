#include "filecipher/filecipher.hpp"

#include "common/process/signals.hpp"
#include "common/files/input.hpp"
#include "common/files/io.hpp"
#include "common/files/output.hpp"
#include "common/terminal/console.hpp"
#include "common/terminal/display.hpp"
#include "common/terminal/progress.hpp"
#include "fernet/fernet.hpp"
#include "filecipher/job.hpp"
#include "keys/key_search.hpp"

#include <cerrno>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace filecipher {

Failure Job::open_output() {
    int err = 0;
    out = files::OutputFile::create(out_name, err);
    return out ? std::nullopt : Failure(cannot_write(err));
}

std::unique_ptr<files::OutputFile> Job::open_scratch(Failure& failure) const {
    int err = 0;
    auto scratch = files::OutputFile::create(out_name, err);
    if (!scratch) failure = cannot_write(err);
    return scratch;
}

std::string Job::cannot_read(int error) const { return "Cannot read '" + in_name + "': " + files::describe(error); }
std::string Job::cannot_write(int error) const { return "Cannot write '" + out_name + "': " + files::describe(error); }
std::string Job::changed() const { return files::changed_while_read(in_name); }
std::string cancelled_line(const char* operation, const std::string& in_name) {
    return std::string(operation) + " of '" + in_name + "' cancelled; nothing was written";
}
std::string Job::cancelled() const { return cancelled_line(operation, in_name); }

namespace {

// Names the key file, as every other failure names its file: with several
// key files about, "the key" alone does not say which one to look at.
std::string bad_key(const std::string& key_path) {
    return "The key in '" + key_path +
           "' is not valid: a key file holds 44 base64url characters that decode to 32 bytes, as option 1 writes it";
}

// What one direction does, and says.
struct Direction {
    const char* prompt;
    const char* suffix;     // of the output's name
    const char* done;       // "encrypted"
    const char* operation;  // "Encryption"
    const char* doing;      // "encrypting"
    Failure (*stream)(filecipher::Job&);
    std::string (*missing)(const std::string& path);
    // For one of several files, which must say which it is.
    std::string (*missing_one_of_several)(const std::string& path);
    unsigned reads;  // of the input, each shown as a phase of the progress line
};

std::string does_not_exist(const std::string& path) { return "File '" + path + "' does not exist"; }

const Direction kEncryption{"Enter filename to be ENCRYPTED: ", ".encrypted", "encrypted", "Encryption", "encrypting",
                            filecipher::encrypt_stream, [](const std::string&) { return std::string("File not found"); },
                            [](const std::string& path) { return "File not found: '" + path + "'"; }, 1};
const Direction kDecryption{"Enter filename to be DECRYPTED: ", ".clear", "decrypted", "Decryption", "decrypting",
                            filecipher::decrypt_stream, does_not_exist, does_not_exist, 2};

enum class Result { done, failed, kept, cancelled };

// At a terminal, what to do with an output name that already holds
// something: ask, or what was answered for all the rest of a batch.
enum class Replace { ask, all, none };

struct Batch {
    bool several = false;
    Replace replace = Replace::ask;
    bool stop = false;  // input ended at a question: the rest is not done
};

// What becomes of the output's name.
enum class OutputName {
    replace,       // whatever is there goes (the user said so, or a script runs)
    only_if_free,  // nothing was there: nothing that comes meanwhile is replaced
    keep,          // what is there stays, and the file is not done
    keep_and_stop, // so, and input has ended: the rest of a batch is not done either
    cancel,        // Ctrl-C at the question
};

// Whether to replace what `out_name` holds: asked wherever a person types
// the answers at a terminal, who may still need it (an edited clear file,
// the only copy of an old encrypted one). With input from a pipe or a file
// it is replaced, as scripts expect.
OutputName may_replace(const std::string& out_name, Batch& batch) {
    // A person typing at a terminal is asked, even where the dialogue goes
    // to a file or a pipe (`fernlock | tee log.txt`): on the terminal itself.
    const bool here = terminal::at_terminal();
    if (!here && !terminal::person_at_input()) return OutputName::replace;
    if (!files::name_taken(out_name)) return OutputName::only_if_free;
    if (batch.replace != Replace::ask) return batch.replace == Replace::all ? OutputName::replace : OutputName::keep;
    // (Appended, not "'" + ...: GCC 12 at -O3 sees an overlap that cannot
    // happen in the insert that operator+ would make.)
    std::string question = "'";
    question.append(terminal::safe_to_show(out_name))
        .append("' already exists. Replace it? ")
        .append(batch.several ? "[y/N; a: yes to all the rest, s: no to all the rest] " : "[y/N] ");
    const auto answer = here ? terminal::ask(question) : terminal::ask_person(question);
    // No answer, or no terminal to ask on: the file is kept.
    if (!answer) {
        if (terminal::answer_cancelled()) return OutputName::cancel;
        return terminal::input_ended() ? OutputName::keep_and_stop : OutputName::keep;
    }
    std::string word;
    for (const char c : *answer)
        if (c != ' ') word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (word == "y" || word == "yes") return OutputName::replace;
    if (batch.several && (word == "a" || word == "all")) {
        batch.replace = Replace::all;
        return OutputName::replace;
    }
    if (batch.several && word == "s") batch.replace = Replace::none;
    return OutputName::keep;
}

// The line for a path that names nothing, or cannot be looked at; nullopt
// for one that names something.
Failure not_there(const std::string& path, std::string (*missing)(const std::string& path)) {
    int err = 0;
    switch (files::presence(path, err)) {
        case files::Presence::absent: return missing(path);
        case files::Presence::unknown: return "Cannot read '" + path + "': " + files::describe(err);
        case files::Presence::present: break;
    }
    return std::nullopt;
}

// Runs the opened file through the direction's stream into a temporary
// output and gives that its name. Returns the line to print and how it went;
// sets `mismatch_time` when the token's HMAC did not verify (Job).
// `decide_late`, where given, decides the output's name (`naming_as`) once
// the input has proved good, before anything is written; what it returns
// ends the file unwritten.
using Ending = std::optional<std::pair<Result, std::string>>;
std::pair<Result, std::string> transform(const Direction& d, const fernet::Key& key, const files::Input& input,
                                         const std::string& in_name, const std::string& label,
                                         const OutputName& naming_as, const std::function<Ending()>& decide_late,
                                         std::optional<std::uint64_t>& mismatch_time) {
    const std::string out_name = in_name + d.suffix;
    filecipher::Job job{key, input, in_name, out_name, d.operation, label};
    Ending ended_unwritten;
    if (decide_late)
        job.before_writing = [&]() -> Failure {
            ended_unwritten = decide_late();
            return ended_unwritten ? Failure(ended_unwritten->second) : std::nullopt;
        };
    // A name the file system cannot take is refused before any work is done.
    if (const int err = files::check_output_name(out_name)) return {Result::failed, job.cannot_write(err)};
    Failure failure;
    try {
        failure = d.stream(job);
    } catch (const std::bad_alloc&) {
        failure = "Cannot process '" + in_name + "': out of memory";
    } catch (const std::exception& e) {
        failure = "Cannot process '" + in_name + "': " + e.what();
    }
    // Asked to stop: whatever the stream made of it, nothing is kept.
    if (process::cancel_requested()) return {Result::cancelled, job.cancelled()};
    if (ended_unwritten) return *ended_unwritten;
    mismatch_time = job.mismatch_time;
    if (failure) return {Result::failed, *failure};
    // The flush that follows may take seconds: the line says so meanwhile.
    const terminal::SavingLine saving(input.size(), label, d.reads);
    // Where the input came from goes with what is made of it, before the
    // output has its name: a decrypted download stays quarantined.
    bool reading = false;
    const char* attribute = "";
    if (const int err = files::copy_origin(input.fd(), job.out->fd(), reading, attribute))
        return {Result::failed, (reading ? "Cannot read '" + in_name : "Cannot write '" + out_name) + "': its " +
                                    attribute + ": " + files::describe(err)};
    const files::Naming naming = naming_as == OutputName::only_if_free ? job.out->commit_if_free() : job.out->commit();
    if (!naming.named && naming.error == EEXIST && naming_as == OutputName::only_if_free)
        return {Result::kept, "Kept '" + out_name + "', which appeared meanwhile; nothing was written for '" + in_name + "'"};
    if (!naming.named && naming.error == ECANCELED && process::cancel_requested())
        return {Result::cancelled, job.cancelled()};
    if (!naming.named) return {Result::failed, job.cannot_write(naming.error)};
    // Saved all the same: it counts with the saved ones, and its line says
    // what is uncertain.
    if (naming.error)
        return {Result::done, "File '" + in_name + "' " + d.done + " and saved as '" + out_name +
                                  "', but the directory could not be flushed: " + files::describe(naming.error)};
    return {Result::done, "File '" + in_name + "' successfully " + d.done + " as '" + out_name + "'"};
}

// What becomes of the output's name (`naming`, as may_replace() decides),
// or, when the file is not to be done, how it ends and its line.
Ending decide_name(const Direction& d, const std::string& path, Batch& batch, OutputName& naming) {
    const std::string out_name = path + d.suffix;
    naming = may_replace(out_name, batch);
    if (naming == OutputName::cancel) return Ending{{Result::cancelled, filecipher::cancelled_line(d.operation, path)}};
    if (naming == OutputName::keep_and_stop) batch.stop = true;
    if (naming == OutputName::keep || naming == OutputName::keep_and_stop) {
        // Gone while the question was open: there is nothing to say was
        // kept. Nor is the file done after all: the answer given was to
        // leave the name alone, and whatever took the old file away may be
        // about to put something there again, which would then be replaced
        // unasked.
        if (!files::name_taken(out_name))
            return Ending{{Result::failed, "'" + out_name + "' is gone; nothing was written for '" + path + "'"}};
        return Ending{{Result::kept, "Kept '" + out_name + "'; nothing was written for '" + path + "'"}};
    }
    return std::nullopt;
}

// One file, from its name to its one line of result. `key` is the key
// already checked (encryption checks it before asking), or nullptr to
// check `key_text` once the file is known to be readable (decryption).
// `key_path`, where the key came from, if not empty: at a terminal, a key
// that proves wrong is followed by a look for the one that opens the file.
Result process(const Direction& d, const std::string& path, const fernet::Key* key,
               std::span<const std::uint8_t> key_text, const std::string& key_path, const std::string& label,
               Batch& batch) {
    const auto say = [](Result result, const std::string& line) {
        terminal::say(line);
        return result;
    };
    if (const auto line = not_there(path, d.missing)) return say(Result::failed, *line);
    int err = 0;
    OutputName naming = OutputName::replace;
    // Where a person may be asked whether to replace the output, decryption
    // asks once the token has verified: a file the key cannot open, or that
    // is no token at all, is worth no question, and its answer would be
    // for nothing. Encryption, which cannot fail so, asks before the work.
    // The dialogue of a script asks nothing, and stays as it is.
    const bool ask_late = d.reads > 1 && (terminal::at_terminal() || terminal::person_at_input());
    const std::function<Ending()> decide_late = [&] { return decide_name(d, path, batch, naming); };
    if (!ask_late)
        if (const auto ending = decide_name(d, path, batch, naming)) return say(ending->first, ending->second);
    files::Input input;
    if ((err = files::Input::open(path, input, [&](bool waiting) { terminal::show_waiting(path, waiting); }))) {
        if (process::cancel_requested())
            return say(Result::cancelled, filecipher::cancelled_line(d.operation, path));
        return say(Result::failed, "Cannot read '" + path + "': " + files::describe(err));
    }
    std::optional<fernet::Key> parsed;
    if (!key) {
        if (!(parsed = fernet::Key::parse(key_text))) return say(Result::failed, bad_key(key_path));
        key = &*parsed;
    }
    std::optional<std::uint64_t> mismatch_time;
    const auto [result, line] =
        transform(d, *key, input, path, label, naming, ask_late ? decide_late : nullptr, mismatch_time);
    say(result, line);
    // A FIFO cannot be read again. Only a person gets the extra read: a
    // script's wrong key is not for it to go looking through key files;
    // and only where its lines are seen (standard error a terminal): a look
    // through thousands of key files that shows nothing seems to hang.
    if (mismatch_time && !key_path.empty() && terminal::draws_on_stderr() && !input.is_fifo())
        keys::look_for_key(input, path, key_path, *mismatch_time, label);
    return result;
}

// Several files are done only if each of them names something, and none's
// output is another of them (by name, or as the same file): the earlier
// file's output would be the later one's input, or a file would be
// replaced before it is read. Otherwise the lines that say why, and nothing
// is done.
bool can_do_together(const Direction& d, const std::vector<std::string>& paths) {
    bool ok = true;
    for (const auto& path : paths)
        if (const auto line = not_there(path, d.missing_one_of_several)) {
            terminal::say(*line);
            ok = false;
        }
    if (!ok) return false;
    std::vector<std::optional<files::FileId>> ids;
    std::vector<std::string> folded;
    for (const auto& path : paths) {
        ids.push_back(files::file_id(path));
        folded.push_back(files::folded_name(path));
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string out_name = paths[i] + d.suffix;
        const auto out_id = files::file_id(out_name);
        // By name as a Mac's volumes compare names too: some give each
        // spelling an inode of its own, which the identity cannot see. Two
        // spellings are the same name only where the output's is taken: on
        // a volume that tells case apart, "X.encrypted" is not "x"'s output.
        const std::string out_folded = files::folded_name(out_name);
        const bool out_taken = files::name_taken(out_name);
        for (std::size_t j = 0; j < paths.size(); ++j) {
            // Its own output may be a link to itself: replaced, not written through.
            if (j == i) continue;
            const bool same_name = paths[j] == out_name || (out_taken && folded[j] == out_folded);
            if (!same_name && !(out_id && out_id == ids[j])) continue;
            terminal::say("Nothing was done: " + std::string(d.doing) + " '" + paths[i] + "' would write '" + out_name +
                         "', which is " +
                         (same_name ? "one of the files named" : "the same file as '" + paths[j] + "'"));
            return false;
        }
    }
    return true;
}

// The files named at the prompt, one after another under the same key.
// After several, one line sums up how they went. Ctrl-C at any moment, even
// between two files, stops the rest.
void process_all(const Direction& d, const std::vector<std::string>& paths, const fernet::Key* key,
                 std::span<const std::uint8_t> key_text, const std::string& key_path = {}) {
    const process::CancelScope cancellable;
    // Keys pressed meanwhile stay off the progress line and the result.
    const terminal::QuietInput quiet;
    const std::size_t n = paths.size();
    if (n > 1 && !can_do_together(d, paths)) return;
    Batch batch{n > 1};
    std::size_t done = 0, kept = 0;
    bool cancelled = false;
    for (std::size_t i = 0; i < n && !cancelled && !batch.stop; ++i) {
        if (process::cancel_requested()) {
            cancelled = true;
            break;
        }
        const std::string label = n == 1 ? std::string()
                                         : "file " + std::to_string(i + 1) + " of " + std::to_string(n) + " '" +
                                               terminal::safe_to_show(paths[i]) + "'";
        switch (process(d, paths[i], key, key_text, key_path, label, batch)) {
            case Result::done: ++done; break;
            case Result::kept: ++kept; break;
            case Result::failed: break;
            case Result::cancelled: cancelled = true; break;
        }
    }
    if (n == 1) return;
    std::string summary = std::to_string(n) + " files: " + std::to_string(done) + " " + d.done;
    // Kept at the user's word is not a failure; "not" is the rest: failed,
    // or never begun once input ended or Ctrl-C came.
    if (kept != 0) summary += ", " + std::to_string(kept) + " kept";
    if (done + kept != n) summary += ", " + std::to_string(n - done - kept) + " not";
    if (cancelled) summary += " (cancelled)";
    terminal::say(summary);
}

}  // namespace

void encrypt_file(std::span<const std::uint8_t> key_text, const std::string& key_path) {
    // The key is checked before anything is asked.
    const auto key = fernet::Key::parse(key_text);
    if (!key) {
        terminal::say(bad_key(key_path));
        return;
    }
    if (const auto paths = terminal::ask_paths(kEncryption.prompt)) process_all(kEncryption, *paths, &*key, key_text);
}

void decrypt_file(std::span<const std::uint8_t> key_text, const std::string& key_path) {
    // Decryption checks the key only once the file is known to be readable.
    if (const auto paths = terminal::ask_paths(kDecryption.prompt))
        process_all(kDecryption, *paths, nullptr, key_text, key_path);
}

}  // namespace filecipher
