// Output.h - the output directory of a race program and the files it publishes there (Output.cpp).
//
// PrepareOutput runs before any work: it creates the directory and its parents and proves that
// files can be created in it, and refuses a name of the coming results that is taken by a
// directory or another non-file. StagedFiles then writes one result set (the CSV, the JSON, the
// chart a script draws from them) into a staging directory inside the output directory, checks
// every write and close, and Commit renames the complete files to their names with SIGINT and
// SIGTERM blocked: a reader never sees half a file, and an interrupt leaves the whole set or none
// of it. Whatever was not committed is removed, by the destructor or by the interrupt handler.
//
// It knows the file names it is given, not what is in them.
#pragma once

#include <string>
#include <vector>

namespace bench {

/// Creates `directory` (and its parents) and checks that it is a directory files can be created
/// in, and that none of `fileNames` inside it is anything but a regular file or absent; false
/// with `error` set ("cannot create ...: ...", "... is a directory", ...).
bool PrepareOutput(const std::string &program, const std::string &directory,
                   const std::vector<std::string> &fileNames, std::string &error);

/// Writes `text` to `path`, checking every write and the close; false with `error` (strerror).
bool WriteWholeFile(const std::string &path, const std::string &text, std::string &error);

class StagedFiles {
public:
    /// Nothing is created until Open.
    StagedFiles(std::string program, std::string directory);
    ~StagedFiles();
    StagedFiles(const StagedFiles &) = delete;
    StagedFiles &operator=(const StagedFiles &) = delete;

    /// Creates the staging directory; false with `error`.
    bool Open(std::string &error);
    /// The staging directory, where a chart script reads and writes.
    const std::string &StagingDirectory() const { return _staging; }
    /// Where `name` is in the output directory once committed.
    std::string FinalPath(const std::string &name) const { return _directory + "/" + name; }

    /// Writes `text` as `name` in the staging directory; false with `error`, naming the final
    /// path, when a write or the close fails (the partial file is removed).
    bool Write(const std::string &name, const std::string &text, std::string &error);
    /// Registers `name`, which another process is about to write into the staging directory.
    void Expect(const std::string &name);
    /// Marks an expected file as complete (false: it is not there).
    bool Complete(const std::string &name);

    /// Renames every complete file to its name in the output directory, all with the interrupts
    /// blocked; returns one message per file that could not be renamed.
    std::vector<std::string> Commit();
    /// Whether `name` is in the output directory now.
    bool IsCommitted(const std::string &name) const;

private:
    struct _File {
        std::string name;
        bool complete = false;
        bool committed = false;
    };

    std::string StagedPath(const std::string &name) const { return _staging + "/" + name; }
    void Track(const std::string &name);
    void Discard();

    std::string _program;
    std::string _directory;
    std::string _staging;
    bool _open = false;
    std::vector<_File> _files;
};

} // namespace bench
