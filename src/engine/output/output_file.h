// The output file from its creation until it is in place, atomically.
#pragma once

#include <string>

#include "engine/errors.h"

namespace vegidx {

// The file-name prefix of the hidden temporary files written beside `path`:
// ".vegidx-HHHHHHHH-", HHHHHHHH a hash of the name; with a `token`, that of
// the temporaries written under that token, ".vegidx-HHHHHHHH-TOKEN-". What
// a killed call may leave behind (where unnamed temporary files are not
// available) matches "<prefix>*" in the output's directory; a token keeps
// one writer's leftovers apart from those of others writing the same name.
std::string leftover_prefix(const std::string& path, const std::string& token = {});

// The token a process's temporaries are named with unless a call gives its
// own: 8 random hexadecimal digits, drawn once per process.
std::string process_temporary_token();

// Throws std::invalid_argument unless `token` is 1 to 16 ASCII letters and
// digits (it becomes part of a file name).
void check_temporary_token(const std::string& token);

// Throws std::invalid_argument, as Python's own file functions do, when a
// path holds a NUL character.
void check_no_nul(const std::string& path, const char* argument);

// Throws std::invalid_argument when writing `output` would overwrite `input`:
// the same path, the same file through links, the same /vsimem/ file spelled
// differently, or the local file a GDAL path such as /vsisubfile/, /vsigzip/,
// /vsizip/ or /vsitar/ reads from.
void refuse_overwriting_input(const std::string& output, const std::string& input);

// An output behaves as a plain create of its path would, but is written to a
// temporary file beside it and put in place only by commit():
//   - on Linux file systems that have them, an unnamed temporary file
//     (O_TMPFILE), linked in place once complete, so that even a killed
//     process leaves nothing behind; elsewhere a hidden "<prefix>XXXXXXXX.tmp"
//     created exclusively, <prefix> that of the output's name and `token`
//     (empty: process_temporary_token());
//   - /vsimem/ outputs go through a hidden temporary name and a rename;
//   - other GDAL virtual file systems (archives, object stores), which may not
//     rename, are written in place and removed on failure.
// A symbolic link at the path is written through: the file it points to is
// replaced and the link stays. An existing output keeps its permission bits,
// and its owner and group where the process may set them.
//
// The constructor checks the path and throws before anything is created:
// FileError (OSError) for existing non-regular files, directories (EISDIR),
// trailing slashes, outputs a plain open for writing would refuse (EACCES,
// EROFS) and missing directories. The destructor removes whatever was
// written unless commit() succeeded.
class OutputFile {
public:
    // `named`: a named temporary even where an unnamed one could be had (for
    // writers that put their own scratch files beside the path they write).
    explicit OutputFile(const std::string& path, bool named = false,
                        const std::string& token = {});
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // What GDAL is to write: "/proc/self/fd/N" of an unnamed temporary file, a
    // hidden temporary name, or the output path itself.
    const std::string& gdal_path() const { return gdal_path_; }
    const std::string& path() const { return path_; }

    // Puts the complete, closed file in place of the output path. Throws
    // FileError, and removes the temporary file, when that fails; a
    // temporary whose name someone else removed is named as vanished.
    void commit();

    // Whether the named temporary no longer names the file this object
    // created (someone removed or replaced it); false in the other modes.
    bool vanished() const;

    // FileError (OSError, no errno) saying that the temporary beside the
    // output vanished before it was renamed into place.
    FileError vanished_error() const;

private:
    enum class Mode { unnamed, named, vsi_named, in_place };
    void discard() noexcept;

    std::string path_;       // as the caller named it, for messages
    std::string target_;     // where the file goes: the path, links followed
    std::string directory_;  // the target's directory
    std::string temporary_;  // the temporary's name (named modes)
    std::string token_;      // the token in temporary names
    std::string gdal_path_;
    std::string created_archive_;  // an archive an in-place output created
    Mode mode_ = Mode::in_place;
    int fd_ = -1;
    bool existed_ = false;
    unsigned mode_bits_ = 0;
    unsigned owner_ = 0, group_ = 0;
    bool done_ = false;
};

}  // namespace vegidx
